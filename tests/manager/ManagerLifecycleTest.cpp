// Listeners that call back into the manager, and the manager's destruction while a download or
// an install is running.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ManagerFixture.h"
#include "install/InstallThread.h"
#include "release/ProductState.h"

namespace Velmora::ManagerTest {
namespace {

using namespace Velmora::UpdateManager;
using TestSupport::ReadFile;
using TestSupport::TempDir;
using TestSupport::TestServer;
namespace fs = boost::filesystem;

// Type is part of the key beside the id, so both have to match what Soft("ABC-123") registers for
// the lookups below to succeed.
const ProductKey kKey{"ABC-123", "soft"};

class ManagerLifecycle : public ManagerFixture {};

// Events are delivered synchronously inside AddProduct, so a listener that calls AddProduct again
// gets the complete event sequence of the inner call before the outer call goes on.
TEST_F(ManagerLifecycle, ListenerCallingTheManagerReceivesTheNestedEventFirst) {
    Release("ABC-123", "2.0", "Setup.exe", "a");
    Release("XYZ-9", "2.0", "Other.exe", "b");
    auto manager = MakeManager();
    EventRecorder events(*manager);
    bool nested = false;
    events.onChanged = [&](const ProductChangedEvent& event) {
        if (event.key.id != "ABC-123" || nested) return;
        // The flag is set before the inner call, so a further event for ABC-123 could not start a
        // second nested registration.
        nested = true;
        manager->AddProduct(Soft("XYZ-9"));
        events.entries.push_back("returned");
    };
    manager->AddProduct(Soft("ABC-123"));
    // The outer change comes first, then the inner change and inner list, then "returned" when the
    // inner call is back in the listener, and last the outer list.
    EXPECT_EQ(events.entries, (std::vector<std::string>{"changed ABC-123 update needed", "changed XYZ-9 update needed",
                                                        "list", "returned", "list"}));
}

TEST_F(ManagerLifecycle, DestroyingTheManagerDuringADownloadStopsTheTask) {
    // A body that never ends: the task only stops because it is asked to.
    TestServer::Response endless;
    endless.body = std::string(4096, 'x');
    endless.endless = true;
    endless.announcedLength = std::int64_t{1} << 40;
    Item huge;  // the release names the size the server announces
    huge.size = std::to_string(std::int64_t{1} << 40);
    Release("ABC-123", "2.0", "Setup.exe", "unused", huge);
    m_server.SetResponse("/dl/Setup.exe", endless);

    auto manager = MakeManager();
    manager->AddProduct(Soft("ABC-123"));
    ASSERT_TRUE(manager->LaunchDownload(kKey, Manager::kRestartDownload));
    const fs::path partial = m_downloads / "Setup.exe.part";
    // The size is only read once the file exists, because file_size throws on a missing path. More
    // than 100000 bytes on disk prove that the task is writing when the manager goes.
    ASSERT_TRUE(Poll(*manager, [&] { return fs::exists(partial) && fs::file_size(partial) > 100000; }));
    manager.reset();
    // Read after the destructor has returned, so growth during the following pause can only come
    // from a task that outlived its manager.
    const auto size = fs::file_size(partial);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(fs::file_size(partial), size) << "the download task still writes";
}

TEST_F(ManagerLifecycle, DestroyingTheManagerDuringAnInstallWaitsForTheInstallerAndStopsTheThread) {
    TempDir records;
    const fs::path record = records / "arguments.txt";
    Release("ABC-123", "2.0", "Setup.sh", InstallerScript(record, 0, 1));

    auto manager = MakeManager();
    manager->AddProduct(Soft("ABC-123"));
    ASSERT_TRUE(manager->LaunchDownload(kKey, Manager::kRestartDownload));
    ASSERT_TRUE(Poll(*manager, [&] { return State(*manager, "ABC-123") == InstallerAvailable; }, false));
    ASSERT_TRUE(manager->LaunchInstall(kKey, true, "", ""));
    // The marker shows that the installer program is really running. Without this wait the manager
    // could be destroyed before the program had started, and the test would check something else.
    ASSERT_TRUE(Poll(*manager, [&] { return fs::exists(record.string() + ".started"); }, false));

    manager.reset();
    EXPECT_EQ(ReadFile(record), "/VERYSILENT\n") << "the installer was not waited for";
    // The thread object is a process-wide singleton, so one left behind would carry over into the
    // tests that run after this one.
    EXPECT_FALSE(CSingleton<InstallThread>::HasInstance());
}

}  // namespace
}  // namespace Velmora::ManagerTest
