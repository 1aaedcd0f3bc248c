// The scanner inside the update manager: the definition file and its "_backup" copy, and
// refreshes that take the installed version from the scanner.

#include <gtest/gtest.h>

#include "ManagerFixture.h"
#include "release/ProductState.h"

namespace Velmora::ManagerTest {
namespace {

using namespace Velmora::UpdateManager;
using TestSupport::LogCapture;
using TestSupport::TempDir;
using TestSupport::WriteFile;

const ProductKey kKey{"ABC-123", "soft"};

class ManagerScanner : public ManagerFixture {
protected:
    // Builds a definition with a single product whose installed version is looked up in the given
    // JSON file. Rewriting that file is how a test simulates an installation.
    std::string Definition(const boost::filesystem::path& versionFile) const {
        return "{\"version\": \"7\", \"scanner\": [{\"sku\": \"ABC-123\", \"name\": \"Scanned\", "
               "\"rules\": [{\"json\": \"" + versionFile.string() + "\"}]}]}";
    }
    TempDir m_files;
};

TEST_F(ManagerScanner, RefreshTakesTheInstalledVersionFromTheScanner) {
    // Both files exist before the manager is made, since it loads the definition in its
    // constructor. The version file is read again on each refresh.
    const auto versionFile = m_files / "installed.json";
    const auto definition = m_files / "scanner.json";
    WriteFile(definition, Definition(versionFile));
    WriteFile(versionFile, "{\"version\": \"1.5\"}");
    Release("ABC-123", "2.0", "Setup.exe", "x");

    // Built directly rather than through MakeManager, because these tests choose the definition
    // file themselves.
    Manager manager(definition.string(), m_server.BaseUrl());
    EXPECT_EQ(manager.DefinitionFile(), definition.string());
    ASSERT_TRUE(manager.GetScanner().IsLoaded());

    // No record yet: the scanner's knowledge is enough to create one.
    ASSERT_TRUE(manager.RefreshProduct(kKey));
    EXPECT_EQ(manager.GetProduct(kKey).description.name, "Scanned");
    EXPECT_EQ(manager.GetProduct(kKey).description.localVersion, "1.5");
    // The scanned 1.5 is older than the published 2.0.
    EXPECT_EQ(State(manager, "ABC-123"), UpdateNeeded);

    // The product was updated meanwhile: the next refresh sees it.
    WriteFile(versionFile, "{\"version\": \"2.0\"}");
    ASSERT_TRUE(manager.RefreshProduct(kKey));
    EXPECT_EQ(manager.GetProduct(kKey).description.localVersion, "2.0");
    EXPECT_EQ(State(manager, "ABC-123"), UpToDate);
}

// The first half has no backup, so the manager keeps the original name and an unloaded scanner.
// The second half adds the backup and leaves the broken file in place, so the load has to fail on
// it before it falls back.
TEST_F(ManagerScanner, UnreadableDefinitionFileFallsBackToItsBackup) {
    const auto versionFile = m_files / "installed.json";
    const auto definition = m_files / "scanner.json";
    WriteFile(definition, "{ not json");
    WriteFile(versionFile, "{\"version\": \"1.5\"}");

    {
        LogCapture capture;
        Manager manager(definition.string(), m_server.BaseUrl());
        EXPECT_EQ(manager.DefinitionFile(), definition.string());  // no backup there
        EXPECT_FALSE(manager.GetScanner().IsLoaded());
        EXPECT_TRUE(capture.Contains(" Caught exception while parsing json file "));
    }

    // The suffix goes after the extension, giving scanner.json_backup.
    WriteFile(definition.string() + "_backup", Definition(versionFile));
    Manager manager(definition.string(), m_server.BaseUrl());
    EXPECT_EQ(manager.DefinitionFile(), definition.string() + "_backup");
    EXPECT_TRUE(manager.GetScanner().IsLoaded());
    EXPECT_TRUE(manager.GetScanner().HasFinderSet(kKey));
}

TEST_F(ManagerScanner, EmptyDefinitionFileLoadsNothing) {
    auto manager = MakeManager();
    EXPECT_FALSE(manager->GetScanner().IsLoaded());
    EXPECT_TRUE(manager->GetScanner().FinderSets().empty());
    // There is neither a record nor a finder set for the key. With a loaded definition the same
    // call would create the record.
    EXPECT_FALSE(manager->RefreshProduct(kKey));
}

}  // namespace
}  // namespace Velmora::ManagerTest
