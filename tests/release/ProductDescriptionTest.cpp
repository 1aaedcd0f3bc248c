/*
 * Checks how a product description takes over a server item, parsed from JSON or built as a tree,
 * and what it then decides from its fields: whether the system is supported and which uninstaller
 * applies. Many tests start from the same small description, feed it an item and compare the
 * server fields as one text, because a refused item must leave them as they were. The system
 * version, resources folder and trusted release keys are static overrides that outlive a test, so
 * a test that sets one has to use the fixture, which clears them. The later tests sign items with
 * test keys and follow the signature, the offer and the list of deltas.
 */
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <optional>
#include <sstream>

#include "platform/KnownFolders.h"
#include "platform/OsVersion.h"
#include "release/ProductDescription.h"
#include "release/ReleaseSignature.h"
#include "support/ReleaseSigner.h"
#include "support/TestEnvironment.h"

using namespace Velmora::UpdateManager;
using Velmora::Platform::OsVersion;
using Velmora::TestSupport::LogCapture;
using Velmora::TestSupport::ReleaseSigner;
using Velmora::TestSupport::TempDir;
namespace fs = boost::filesystem;

namespace {

// read_json throws on malformed text, so a typing error in a test item ends the test with an
// exception instead of passing for a refused item.
boost::property_tree::ptree Json(const std::string& text) {
    std::istringstream in(text);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

// The id in the key is what an item is matched against, by its product_sku or product_id. The name
// only happens to be the same text, and tests replace it without changing which items match.
ProductDescription Abc() {
    return ProductDescription(ProductKey{"ABC-123", "soft"}, "ABC-123", "0.0", "");
}

// The server part and name as one comparable text, to see that a failed call changed nothing.
std::string ServerState(const ProductDescription& d) {
    // The bars keep empty fields visible and in place: a fresh ABC-123 description gives
    // "ABC-123||||||||0|", where 0 is the expected size. The sha256, signature, deltas and offer
    // are not part of this text, so a test that depends on them has to check them separately.
    std::ostringstream out;
    out << d.name << '|' << d.latestVersion << '|' << d.installerUrl << '|' << d.productPageUrl << '|'
        << d.releaseNotesUrl << '|' << d.platformMinVersion << '|' << d.platformMaxVersion << '|'
        << d.platformDisplayVersion << '|' << d.expectedSize << '|' << d.checksum;
    return out.str();
}

// Several members are chosen to compete: the SKU matches the key while product_id does not, the
// name differs from the local one, and both a product page and a site link are given. It has no
// release notes, sha256, signature or deltas, so later tests also use it as an item without them.
const char* const kFullItem = R"({
    "product_sku": "ABC-123", "product_id": "77", "name": "Server Name",
    "permalink": "https://dl.example.test/abc-2.0.exe", "version": "2.0.1.5",
    "links": {"product_page": {"href": "https://www.example.test/abc"}},
    "resources_site_link": "https://site.example.test/abc",
    "platform_min_version": "6.1", "platform_max_version": "10.0",
    "platform_display_version": "7 to 11", "size": 123456, "checksum": "0123456789abcdef0123456789abcdef"
})";

// Resets the injected system version and resources folder after each test.
class DescriptionTest : public ::testing::Test {
protected:
    // GoogleTest calls TearDown after a failed ASSERT too, so an override cannot reach the next
    // test that way.
    void TearDown() override {
        Velmora::Platform::SetOsVersionOverride(std::nullopt);
        ProductDescription::SetResourcesFolderOverride(std::nullopt);
        // Trusted keys left in place would make later tests refuse their unsigned items.
        ReleaseSignature::SetTrustedOverride(std::nullopt);
    }
};

}  // namespace

TEST_F(DescriptionTest, ConstructionSetsTheLocalPartAndLeavesTheServerPartEmpty) {
    const ProductDescription d(ProductKey{"42", "firmware"}, "Box", "1.2", "spare");
    EXPECT_EQ(d.key, (ProductKey{"42", "firmware"}));
    EXPECT_EQ(d.name, "Box");
    EXPECT_EQ(d.localVersion, "1.2");
    EXPECT_EQ(d.spareText, "spare");
    EXPECT_TRUE(d.uninstallerPaths.empty());
    EXPECT_FALSE(d.uninstallerPresent);
    EXPECT_EQ(d.uninstallerIndex, 0);
    EXPECT_TRUE(d.queryServer);
    EXPECT_TRUE(d.properties.empty());
    EXPECT_EQ(ServerState(d), "Box||||||||0|");
}

TEST_F(DescriptionTest, FullItemIsTakenOverFieldByField) {
    ProductDescription d = Abc();
    d.localVersion = "1.0";
    ASSERT_TRUE(d.AddResourceServerInfo(Json(kFullItem)));
    EXPECT_EQ(d.name, "ABC-123");  // a description that has a name keeps it
    EXPECT_EQ(d.installerUrl, "https://dl.example.test/abc-2.0.exe");
    EXPECT_EQ(d.latestVersion, "2.0.1.5");
    // The href under links.product_page goes before resources_site_link. The second item below has
    // no links, so there the page becomes "site2".
    EXPECT_EQ(d.productPageUrl, "https://www.example.test/abc");
    EXPECT_EQ(d.releaseNotesUrl, "");
    EXPECT_EQ(d.platformMinVersion, "6.1");
    EXPECT_EQ(d.platformMaxVersion, "10.0");
    EXPECT_EQ(d.platformDisplayVersion, "7 to 11");
    EXPECT_EQ(d.expectedSize, 123456);
    EXPECT_EQ(d.checksum, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(d.localVersion, "1.0");

    // A later answer overwrites the server part, optional members going back to empty.
    ASSERT_TRUE(d.AddResourceServerInfo(Json(R"({"product_sku": "ABC-123", "permalink": "p2",
        "version": "3.0", "resources_site_link": "site2"})")));
    EXPECT_EQ(ServerState(d), "ABC-123|3.0|p2|site2|||||0|");
}

TEST_F(DescriptionTest, ItemsArePickedAndCheckedAsTheTableSays) {
    // One item offered to a description with the given name. parseErrorLogged tells two kinds of
    // refusal apart: an item for another product is passed over without a message, while one that
    // matches but lacks a required member logs a parse error.
    struct Case {
        const char* what;
        const char* descriptionName;
        const char* item;
        bool accepted;
        const char* state;       // ServerState after the call
        bool parseErrorLogged;
    };
    // The row with SKU "OTHER" and id "99" also lacks a version and a permalink, yet logs nothing,
    // so the match is decided before those members count. A size is optional: text that is not
    // wholly a number gives 0, so "12kB" is not read as 12, and 5000000000 shows that more than 32
    // bits are kept.
    const Case cases[] = {
        {"product id matches, sku differs", "", R"({"product_sku": "OTHER", "product_id": "ABC-123",
            "name": "From Server", "permalink": "u", "version": "2.0", "resources_site_link": "s"})",
         true, "From Server|2.0|u|s|||||0|", false},
        {"no sku although the product id matches", "", R"({"product_id": "ABC-123", "name": "n",
            "permalink": "u", "version": "2.0", "resources_site_link": "s"})",
         false, "||||||||0|", true},
        {"item for another product", "", R"({"product_sku": "OTHER", "product_id": "99"})",
         false, "||||||||0|", false},
        {"ids compare case-sensitively", "", R"({"product_sku": "abc-123", "name": "n",
            "permalink": "u", "version": "2.0", "resources_site_link": "s"})",
         false, "||||||||0|", false},
        {"name needed when the description has none", "", R"({"product_sku": "ABC-123",
            "permalink": "u", "version": "2.0", "resources_site_link": "s"})",
         false, "||||||||0|", true},
        {"name kept, item name not needed", "Mine", R"({"product_sku": "ABC-123",
            "permalink": "u", "version": "2.0", "resources_site_link": "s"})",
         true, "Mine|2.0|u|s|||||0|", false},
        {"links without product_page fall back", "Mine", R"({"product_sku": "ABC-123",
            "permalink": "u", "version": "2.0", "links": {"other": {"href": "x"}}, "resources_site_link": "s"})",
         true, "Mine|2.0|u|s|||||0|", false},
        {"empty href falls back", "Mine", R"({"product_sku": "ABC-123", "permalink": "u",
            "version": "2.0", "links": {"product_page": {"href": ""}}, "resources_site_link": "s"})",
         true, "Mine|2.0|u|s|||||0|", false},
        {"no page and no site link", "Mine", R"({"product_sku": "ABC-123", "permalink": "u",
            "version": "2.0", "links": {"other": {}}})",
         false, "Mine|||||||||0|", true},
        {"no permalink", "Mine", R"({"product_sku": "ABC-123", "version": "2.0", "resources_site_link": "s"})",
         false, "Mine|||||||||0|", true},
        {"no version", "Mine", R"({"product_sku": "ABC-123", "permalink": "u", "resources_site_link": "s"})",
         false, "Mine|||||||||0|", true},
        {"size beyond 32 bits", "Mine", R"({"product_sku": "ABC-123", "permalink": "u", "version": "2",
            "resources_site_link": "s", "size": 5000000000})",
         true, "Mine|2|u|s|||||5000000000|", false},
        {"size as a word", "Mine", R"({"product_sku": "ABC-123", "permalink": "u", "version": "2",
            "resources_site_link": "s", "size": "large"})",
         true, "Mine|2|u|s|||||0|", false},
        {"size with trailing text", "Mine", R"({"product_sku": "ABC-123", "permalink": "u", "version": "2",
            "resources_site_link": "s", "size": "12kB"})",
         true, "Mine|2|u|s|||||0|", false},
    };
    for (const auto& c : cases) {
        // A new capture for each row keeps the messages of an earlier row out of this row's
        // checks.
        LogCapture capture;
        ProductDescription d = Abc();
        // The name is replaced after construction while the key stays ABC-123. An empty name makes
        // the item's own name a required member.
        d.name = c.descriptionName;
        const std::string before = ServerState(d);
        EXPECT_EQ(d.AddResourceServerInfo(Json(c.item)), c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_EQ(ServerState(d), c.state) << c.what;
        } else {
            EXPECT_EQ(ServerState(d), before) << c.what;
        }
        EXPECT_EQ(capture.Contains("Velmora::UpdateManager::ProductDescription::AddResourceServerInfo: parse error: "),
                  c.parseErrorLogged)
            << c.what << "\n" << capture.All();
        if (!c.parseErrorLogged) {
            EXPECT_TRUE(capture.Matching("description").empty()) << c.what;
        }
    }
}

TEST_F(DescriptionTest, ReleaseNotesAreCopiedOnlyUnderAnExistingResourcesFolder) {
    // The entity and the final line end show that the notes reach the file unchanged, neither
    // decoded nor trimmed. JSON parsing has already turned the escaped \n into a real line end.
    const char* const item = R"({"product_sku": "ABC-123", "permalink": "u", "version": "2.0",
        "resources_site_link": "s", "release_notes_html": "<p>New &amp; better</p>\n"})";
    TempDir dir;
    // file:///home/u/x.html, file:///C:/Users/u/x.html: forward slashes only, three after the scheme.
    const auto url = [](const fs::path& file) {
        // generic_string gives forward slashes on Windows as well. A path that starts with a drive
        // letter gets the third slash here, while a POSIX path brings its own.
        const std::string path = file.generic_string();
        return "file://" + (path.front() == '/' ? path : "/" + path);
    };

    // By default the notes go under the user's cache folder, never below the current directory.
    {
        // This block has to come first: the later ones set an override that stays until TearDown,
        // and only without one is the cache folder used.
        ProductDescription d = Abc();
        ASSERT_TRUE(d.AddResourceServerInfo(Json(item)));
        const fs::path file =
            fs::path(*Velmora::Platform::QueryKnownFolder(Velmora::Platform::KnownFolder::Cache)) / "updater/temp/soft_ABC-123.html";
        EXPECT_EQ(d.releaseNotesUrl, url(file));
        EXPECT_FALSE(fs::exists(fs::current_path() / "temp/soft_ABC-123.html"));
    }
    // A resources folder whose parent is missing gets nothing either.
    {
        // The folder that would hold temp, missing/res, does not exist. The item is still
        // accepted, the URL stays empty and no folder is created on the way.
        ProductDescription::SetResourcesFolderOverride((dir / "missing/res/").string());
        ProductDescription d = Abc();
        ASSERT_TRUE(d.AddResourceServerInfo(Json(item)));
        EXPECT_EQ(d.releaseNotesUrl, "");
        EXPECT_FALSE(fs::exists(dir / "missing"));
    }
    // A set resources folder: <folder>temp/<type>_<id>.html, written as received, replacing earlier text.
    {
        fs::create_directories(dir / "res");
        // The closing slash is added by hand because "temp" is joined straight onto the folder
        // text, as the last block shows.
        ProductDescription::SetResourcesFolderOverride((dir / "res").string() + "/");
        Velmora::TestSupport::WriteFile(dir / "res/temp/soft_ABC-123.html", "old and much longer text");
        ProductDescription d = Abc();
        ASSERT_TRUE(d.AddResourceServerInfo(Json(item)));
        const fs::path file = dir / "res/temp/soft_ABC-123.html";
        EXPECT_EQ(d.releaseNotesUrl, url(file));
        EXPECT_EQ(Velmora::TestSupport::ReadFile(file), "<p>New &amp; better</p>\n");
    }
    // No separator is added after the resources folder: "<dir>/res" + "temp".
    {
        // The joined path is <dir>/restemp, whose parent <dir> exists, so the notes are written
        // beside res and not inside it.
        ProductDescription::SetResourcesFolderOverride((dir / "res").string());
        ProductDescription d = Abc();
        ASSERT_TRUE(d.AddResourceServerInfo(Json(item)));
        EXPECT_EQ(d.releaseNotesUrl, url(dir / "restemp/soft_ABC-123.html"));
        // rfind with position 0 can match only at the very start, which makes it a test for a
        // prefix.
        EXPECT_EQ(d.releaseNotesUrl.rfind("file:///", 0), 0u);
        EXPECT_EQ(d.releaseNotesUrl.find('\\'), std::string::npos);
    }
}

TEST_F(DescriptionTest, ReleaseNotesFolderErrorsAreLoggedAndTheItemStillTaken) {
    TempDir dir;
    // A symbolic link loop makes the existence test itself fail.
    fs::create_symlink(dir / "loop", dir / "loop");
    // A path through the loop makes the existence test report an error, not a plain "no". That
    // takes a different course from a missing folder: the error is logged, while the item is still
    // accepted without a notes URL.
    ProductDescription::SetResourcesFolderOverride((dir / "loop/res/").string());
    LogCapture capture;
    ProductDescription d = Abc();
    ASSERT_TRUE(d.AddResourceServerInfo(Json(R"({"product_sku": "ABC-123", "permalink": "u",
        "version": "2.0", "resources_site_link": "s", "release_notes_html": "notes"})")));
    EXPECT_EQ(d.releaseNotesUrl, "");
    EXPECT_EQ(d.installerUrl, "u");
    EXPECT_TRUE(capture.Contains("Velmora::UpdateManager::ProductDescription::AddResourceServerInfo"))
        << capture.All();
    // The message names the folder the notes were meant for, without a separator at its end, so a
    // maintainer can see which path failed.
    EXPECT_TRUE(capture.Contains("[LOG] ## dest_dir = " + (dir / "loop/res/temp").string())) << capture.All();

    // A temp folder that is a file cannot be opened into: no URL, no message.
    fs::create_directories(dir / "res");
    Velmora::TestSupport::WriteFile(dir / "res/temp", "in the way");
    // Here the parent folder res does exist, so the existence test gives no reason to stop and the
    // failure comes from opening a file below something that is no folder.
    ProductDescription::SetResourcesFolderOverride((dir / "res").string() + "/");
    capture.Clear();
    ProductDescription e = Abc();
    ASSERT_TRUE(e.AddResourceServerInfo(Json(R"({"product_sku": "ABC-123", "permalink": "u",
        "version": "2.0", "resources_site_link": "s", "release_notes_html": "notes"})")));
    EXPECT_EQ(e.releaseNotesUrl, "");
}

TEST_F(DescriptionTest, GetParentFolderTakesTheTextBeforeTheLastSeparator) {
    // Separators at the end are dropped before the last one is looked for, so "/a/b/c///" gives
    // "/a/b" and not "/a/b/c". Backslashes count as separators and come back as forward slashes.
    // Both "temp" and "/temp" give an empty text, so a caller cannot tell the root folder from no
    // parent at all.
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b/c", "/a/b"},       {"/a/b/c///", "/a/b"}, {"a\\b\\c\\", "a/b"},
        {"a/b\\c", "a/b"},        {"temp", ""},          {"", ""},
        {"/temp", ""},            {"//", ""},            {"res/temp", "res"},
    };
    for (const auto& [path, parent] : cases) EXPECT_EQ(GetParentFolder(path), parent) << path;
}

TEST_F(DescriptionTest, IsWindowsVersionOrGreaterComparesMajorMinorServicePackInOrder) {
    // Against 6.2.3, asking for 6.1.9 holds because the minor number decides before the service
    // pack is looked at, and 5.9.9 holds because the major number does. Asking for 6.2.4 fails on
    // the service pack alone.
    Velmora::Platform::SetOsVersionOverride(OsVersion{6, 2, 3});
    const std::tuple<std::uint16_t, std::uint16_t, std::uint16_t, bool> cases[] = {
        {6, 2, 3, true}, {6, 2, 4, false}, {6, 1, 9, true}, {6, 3, 0, false},
        {5, 9, 9, true}, {7, 0, 0, false}, {0, 0, 0, true}, {6, 2, 0, true},
    };
    for (const auto& [major, minor, sp, expected] : cases)
        EXPECT_EQ(IsWindowsVersionOrGreater(major, minor, sp), expected) << major << "." << minor << "." << sp;
}

TEST_F(DescriptionTest, SupportsOSChecksTheRunningSystemAgainstMinimumAndMaximum) {
    struct Case {
        OsVersion system;
        const char* minimum;
        const char* maximum;
        bool supported;
    };
    // An empty limit is not tested, and both limits include the version they name: with maximum
    // 6.1.1 a 6.1.1 system passes and 6.1.2 does not. A maximum without a service pack covers them
    // all, so 10.0.7 passes "10.0" while 10.1.0 fails. A number that cannot be read makes the
    // answer false in either limit.
    const Case cases[] = {
        {{6, 2, 0}, "", "", true},
        {{6, 2, 0}, "6.1", "", true},
        {{6, 2, 0}, "10.0", "", false},
        {{6, 2, 0}, "", "6.1", false},
        {{6, 1, 0}, "", "6.1", true},
        {{10, 0, 0}, "6.1", "10.0", true},
        {{10, 0, 7}, "", "10.0", true},     // every 10.0 system passes a 10.0 maximum
        {{10, 1, 0}, "", "10.0", false},
        {{6, 1, 1}, "", "6.1.1", true},
        {{6, 1, 2}, "", "6.1.1", false},
        {{6, 1, 2}, "6.1.2", "", true},
        {{6, 1, 1}, "6.1.2", "", false},
        {{6, 0, 0}, "6", "", true},         // absent minor and service pack read as 0
        {{6, 9, 0}, "", "6", true},         // absent minor reads as 65535
        {{6, 2, 0}, " +6.1x", "", true},    // space, sign and trailing text as strtoul reads them
        {{6, 2, 0}, "65542.1", "", true},   // 65542 cut to 16 bits is 6
        {{6, 2, 0}, "", "6.2.65535", false},  // 65535 + 1 wraps to 0: 6.2.0 is not below 6.2.0
        {{6, 2, 0}, "", "10.-1", true},     // -1 reads as 4294967295, cut to 65535
        {{6, 2, 0}, "4294967296", "", false},  // beyond 32 bits: the test fails
        {{6, 2, 0}, "", "4294967296.0", false},
        {{6, 2, 0}, "6.x", "", false},      // no digit: treated as failed, not thrown
        {{6, 2, 0}, "", "10..2", false},
    };
    for (const auto& c : cases) {
        // Each row replaces the override, so SupportsOS judges the row's system and not the
        // machine that runs the test.
        Velmora::Platform::SetOsVersionOverride(c.system);
        ProductDescription d = Abc();
        d.platformMinVersion = c.minimum;
        d.platformMaxVersion = c.maximum;
        EXPECT_EQ(d.SupportsOS(), c.supported)
            << "system " << c.system.majorVersion << "." << c.system.minorVersion << "."
            << c.system.servicePackMajor << " min '" << c.minimum << "' max '" << c.maximum << "'";
    }
}

TEST_F(DescriptionTest, SelectUninstallerPicksTheFirstExistingPathFromTheMinimumVersionOn) {
    TempDir dir;
    // first.exe is left out on purpose, so the search has to step over index 0. third.exe exists
    // too, which shows that the search stops at the first hit, index 1.
    Velmora::TestSupport::WriteFile(dir / "second.exe", "x");
    Velmora::TestSupport::WriteFile(dir / "third.exe", "x");
    const std::vector<std::string> paths = {(dir / "first.exe").string(), (dir / "second.exe").string(),
                                            (dir / "third.exe").string()};
    struct Case {
        std::vector<std::string> paths;
        const char* minimum;
        const char* local;
        bool present;
        int index;
    };
    const Case cases[] = {
        {paths, "2.0", "1.9.0.0", false, 0},
        {paths, "2.0", "2.0", true, 1},
        {paths, "", "not_installed", true, 1},
        {paths, "2.0", "not_installed", false, 0},
        {{}, "", "2.0", false, 0},
        {{paths[0]}, "", "2.0", false, 0},
    };
    for (const auto& c : cases) {
        ProductDescription d = Abc();
        d.uninstallerPaths = c.paths;
        d.uninstallerMinVersion = c.minimum;
        d.localVersion = c.local;
        // Both results are preset to wrong values, the opposite flag and index 5, so
        // SelectUninstaller fails the row if it leaves either one unwritten. It has to reset them
        // when nothing is found, not only set them on success.
        d.uninstallerPresent = !c.present;
        d.uninstallerIndex = 5;
        d.SelectUninstaller();
        EXPECT_EQ(d.uninstallerPresent, c.present) << c.minimum << " / " << c.local;
        EXPECT_EQ(d.uninstallerIndex, c.index) << c.minimum << " / " << c.local;
    }
}

TEST_F(DescriptionTest, SelectUninstallerLetsAMalformedVersionThrow) {
    ProductDescription d = Abc();
    // The list must not be empty here, so that there is a path to select. The local version 0.0
    // from Abc converts well, which leaves the "x" in the minimum as the only cause of the
    // exception. SupportsOS differs: it answers false for a number it cannot read, while callers
    // of SelectUninstaller must expect the throw.
    d.uninstallerPaths = {"/bin/sh"};
    d.uninstallerMinVersion = "2.x";
    EXPECT_THROW(d.SelectUninstaller(), boost::bad_lexical_cast);
}

TEST_F(DescriptionTest, CopyLocalPartFromKeepsTheServerPart) {
    ProductDescription record = Abc();
    ASSERT_TRUE(record.AddResourceServerInfo(Json(kFullItem)));
    // The name comes first in the text and is copied with the local part, so the comparison starts
    // at the first bar, behind it. This works as long as the name holds no bar itself.
    const std::string serverBefore = ServerState(record).substr(ServerState(record).find('|'));

    // The local members set on this object differ from those in record, so a member forgotten in
    // the copy shows up below. Its server part is empty, so copying too much would wipe the values
    // taken from the full item.
    ProductDescription newer(ProductKey{"ABC-123", "soft"}, "Renamed", "1.5", "s");
    newer.uninstallerPaths = {"/x/uninstall"};
    newer.uninstallerPresent = true;
    newer.uninstallerMinVersion = "1.0";
    newer.uninstallerIndex = 3;
    newer.queryServer = false;
    newer.properties.put("exe", "foo.exe");
    record.CopyLocalPartFrom(newer);

    EXPECT_EQ(record.name, "Renamed");
    EXPECT_EQ(record.localVersion, "1.5");
    EXPECT_EQ(record.spareText, "s");
    EXPECT_EQ(record.uninstallerPaths, newer.uninstallerPaths);
    EXPECT_TRUE(record.uninstallerPresent);
    EXPECT_EQ(record.uninstallerMinVersion, "1.0");
    EXPECT_EQ(record.uninstallerIndex, 3);
    EXPECT_FALSE(record.queryServer);
    EXPECT_EQ(record.properties.get<std::string>("exe"), "foo.exe");
    const std::string serverAfter = ServerState(record).substr(ServerState(record).find('|'));
    EXPECT_EQ(serverAfter, serverBefore);
    EXPECT_EQ(record.latestVersion, "2.0.1.5");
}

TEST(OsVersion, KernelReleaseGivesMajorMinorAndPatchAsServicePack) {
    struct Case {
        const char* release;
        int major, minor, patch;
    };
    const Case cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0}, {"5.10.209", 5, 10, 209}, {"6.2", 6, 2, 0},
        {"4.19.0+", 4, 19, 0},       {"3", 3, 0, 0},          {"", 0, 0, 0},
        {"x.y", 0, 0, 0},            {"99999.1.2", 65535, 1, 2}, {"6.1.0.7", 6, 1, 0},
    };
    for (const auto& c : cases) {
        const OsVersion v = Velmora::Platform::ParseKernelRelease(c.release);
        EXPECT_EQ(v.majorVersion, c.major) << c.release;
        EXPECT_EQ(v.minorVersion, c.minor) << c.release;
        EXPECT_EQ(v.servicePackMajor, c.patch) << c.release;
    }
    // This must be the real system. The test does not use the fixture, so it relies on
    // DescriptionTest having cleared its override after each test.
    const OsVersion running = Velmora::Platform::GetOsVersion();
    EXPECT_GE(running.majorVersion, 3) << "a kernel this old cannot run the tests";
}

namespace {

// A release item with the given signed fields ("size" left out when empty, "signature" too).
boost::property_tree::ptree ReleaseItem(const std::string& sku, const std::string& version, const std::string& size,
                                        const std::string& sha256, const std::string& signature) {
    // No name is put into the item, so it is accepted only by a description that already has one,
    // as Abc does. The size is passed as text so that a test can also give a word in its place.
    boost::property_tree::ptree item;
    item.put("product_sku", sku);
    item.put("permalink", "https://dl.example.test/setup.exe");
    item.put("version", version);
    item.put("resources_site_link", "https://www.example.test/");
    if (!size.empty()) item.put("size", size);
    if (!sha256.empty()) item.put("sha256", sha256);
    if (!signature.empty()) item.put("signature", signature);
    return item;
}

}  // namespace

TEST_F(DescriptionTest, WithReleaseKeysOnlyAnItemSignedForItsOwnFieldsIsTakenOver) {
    const ReleaseSigner first;
    const ReleaseSigner second;
    const ReleaseSigner stranger;  // a key this program was not built with
    // The trusted keys are given as one text, in base64 and separated by a semicolon. A signature
    // by either key is enough.
    ReleaseSignature::SetTrustedOverride(first.PublicKeyBase64() + ";" + second.PublicKeyBase64());

    const std::string sha = ReleaseSigner::Sha256Hex("installer bytes");
    const std::string otherSha = ReleaseSigner::Sha256Hex("other bytes");
    // The signed values are passed separately from the item's own, so a row can sign one thing and
    // offer another.
    const auto sign = [](const ReleaseSigner& signer, const std::string& sku, const std::string& version,
                         std::int64_t size, const std::string& sha256) {
        return signer.Sign(ReleaseSignature::Message(sku, version, size, sha256));
    };
    const std::string good = sign(first, "ABC-123", "2.0.0.1", 4096, sha);
    std::string flipped = *ReleaseSignature::DecodeBase64(good);
    // The bit is flipped in the decoded bytes and the result encoded again. Changing the base64
    // text directly might make it unreadable, and the item would then be refused for that and not
    // for a signature that does not fit.
    flipped[10] = static_cast<char>(flipped[10] ^ 0x01);
    // This is still proper base64, so the refusal has to come from the signature's length and not
    // from the decoding.
    const std::string bytes63 = ReleaseSigner::Base64(ReleaseSignature::DecodeBase64(good)->substr(0, 63));

    struct Case {
        const char* what;
        std::string size;
        std::string sha256;
        std::string signature;
        bool accepted;
    };
    // In the last four rows the signature fits what the item is read as, yet the item is refused.
    // With release keys an item needs a sha256 of 64 hexadecimal digits and a size other than 0,
    // whatever was signed. An upper-case sha256 passes because it is put into lower case before
    // the signed text is built.
    const Case cases[] = {
        {"signed by the first built-in key", "4096", sha, good, true},
        {"signed by the second built-in key", "4096", sha, sign(second, "ABC-123", "2.0.0.1", 4096, sha), true},
        {"sha256 in upper case", "4096", ReleaseSigner::UpperCase(sha), good, true},
        {"no signature", "4096", sha, "", false},
        {"signature of another SKU", "4096", sha, sign(first, "XYZ-999", "2.0.0.1", 4096, sha), false},
        {"signature of another version", "4096", sha, sign(first, "ABC-123", "2.0.0.2", 4096, sha), false},
        {"signature of another size", "4096", sha, sign(first, "ABC-123", "2.0.0.1", 4097, sha), false},
        {"signature of another SHA-256", "4096", sha, sign(first, "ABC-123", "2.0.0.1", 4096, otherSha), false},
        {"one bit of the signature flipped", "4096", sha, ReleaseSigner::Base64(flipped), false},
        {"signed by a key not built in", "4096", sha, sign(stranger, "ABC-123", "2.0.0.1", 4096, sha), false},
        {"signature is base64 garbage", "4096", sha, "not*base64!", false},
        {"signature of 63 bytes", "4096", sha, bytes63, false},
        {"signature with a line end", "4096", sha, good + "\n", false},
        {"no sha256 (signed as empty)", "4096", "", sign(first, "ABC-123", "2.0.0.1", 4096, ""), false},
        {"sha256 not 64 hex digits", "4096", "xyz", sign(first, "ABC-123", "2.0.0.1", 4096, "xyz"), false},
        {"no size (signed as 0)", "", sha, sign(first, "ABC-123", "2.0.0.1", 0, sha), false},
        {"size as a word", "large", sha, sign(first, "ABC-123", "2.0.0.1", 0, sha), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        ProductDescription d = Abc();
        const std::string before = ServerState(d);
        EXPECT_EQ(d.AddResourceServerInfo(ReleaseItem("ABC-123", "2.0.0.1", c.size, c.sha256, c.signature)),
                  c.accepted);
        if (c.accepted) {
            EXPECT_EQ(d.latestVersion, "2.0.0.1");
            EXPECT_EQ(d.expectedSize, 4096);
            EXPECT_EQ(d.sha256, sha) << "stored in lower case";
            EXPECT_EQ(d.signature, c.signature);
            EXPECT_TRUE(capture.Matching("description").empty()) << capture.All();
        } else {
            EXPECT_EQ(ServerState(d), before) << "a refused item changes nothing";
            EXPECT_TRUE(d.sha256.empty());
            EXPECT_TRUE(d.signature.empty());
            // A refusal must leave one line, logged as an error, so that a missing signature looks
            // the same in the log as a wrong one.
            const auto lines = capture.Matching("Release signature missing or invalid for ABC-123");
            ASSERT_EQ(lines.size(), 1u) << capture.All();
            EXPECT_NE(lines[0].find("error"), std::string::npos) << lines[0];
        }
    }
}

TEST_F(DescriptionTest, WithReleaseKeysOnlyTheProductsOwnSkuIsSignedForItAndOtherOutcomesStay) {
    const ReleaseSigner signer;
    ReleaseSignature::SetTrustedOverride(signer.PublicKeyBase64());
    LogCapture capture;
    ProductDescription d = Abc();
    // The item has no signature either, but the match comes first, so another product's item
    // raises no signature error.
    EXPECT_FALSE(d.AddResourceServerInfo(ReleaseItem("OTHER", "2.0", "10", "", "")));
    EXPECT_TRUE(capture.Matching("description").empty()) << "another product's item is passed over silently";

    // Another product's genuinely signed release, offered under this product's (unsigned) id.
    const std::string sha = ReleaseSigner::Sha256Hex("x");
    // The signature is genuine for XYZ-999. Without release keys a matching product_id is enough,
    // but it is not part of the signed text, so with keys the signed SKU itself has to be the
    // product's id. Otherwise a release of one product could be installed as another.
    boost::property_tree::ptree borrowed =
        ReleaseItem("XYZ-999", "2.0", "10", sha, signer.Sign(ReleaseSignature::Message("XYZ-999", "2.0", 10, sha)));
    borrowed.put("product_id", "ABC-123");
    EXPECT_FALSE(d.AddResourceServerInfo(borrowed));
    EXPECT_TRUE(capture.Contains("Release signature missing or invalid for XYZ-999")) << capture.All();
    EXPECT_TRUE(d.latestVersion.empty());

    capture.Clear();
    boost::property_tree::ptree noVersion = ReleaseItem("ABC-123", "2.0", "10", "", "");
    // The item is unsigned as well, yet only the parse error appears: the required members are
    // read before the signature is checked.
    noVersion.erase("version");
    EXPECT_FALSE(d.AddResourceServerInfo(noVersion));
    EXPECT_TRUE(capture.Contains(": parse error: ")) << capture.All();
    EXPECT_FALSE(capture.Contains("Release signature")) << capture.All();
}

TEST_F(DescriptionTest, WithoutReleaseKeysSignatureMembersAreStoredButNotRequired) {
    // No keys are set here, so the test depends on the built-in list being empty. With keys in it
    // the items below would be refused, and the ASSERT names that cause at once.
    ASSERT_FALSE(ReleaseSignature::Trusted().Required()) << "the tests' programs are built without release keys";
    const std::string sha = ReleaseSigner::Sha256Hex("x");
    ProductDescription d = Abc();
    // The sha256 is put into lower case even when nothing is verified, so later comparisons do not
    // depend on the server's spelling. The signature is kept as it came.
    ASSERT_TRUE(
        d.AddResourceServerInfo(ReleaseItem("ABC-123", "2.0", "10", ReleaseSigner::UpperCase(sha), "anything")));
    EXPECT_EQ(d.sha256, sha);
    EXPECT_EQ(d.signature, "anything");

    ProductDescription plain = Abc();
    ASSERT_TRUE(plain.AddResourceServerInfo(Json(kFullItem)));
    EXPECT_TRUE(plain.sha256.empty());
    EXPECT_TRUE(plain.signature.empty());
}

TEST_F(DescriptionTest, WithReleaseKeysAnItemThatExpiresIsSignedOverTheVersionTwoText) {
    const ReleaseSigner signer;
    ReleaseSignature::SetTrustedOverride(signer.PublicKeyBase64());
    const std::string sha = ReleaseSigner::Sha256Hex("installer bytes");
    const std::string expiry = "2027-01-31T00:00:00Z";
    const std::string v1 = signer.Sign(ReleaseSignature::Message("ABC-123", "2.0", 4096, sha));
    // With an expiry the signed text is a different one, so neither signature can stand in for the
    // other. That is why an expiry can be neither removed from an item nor added to it afterwards.
    const std::string v2 = signer.Sign(ReleaseSignature::Message("ABC-123", "2.0", 4096, sha, expiry));
    // The expiry is signed as written, not as a point in time: 02:00 at +02:00 is the same moment
    // as 00:00Z, but the text differs and the item is refused.
    const struct {
        const char* what;
        std::string signature;
        std::optional<std::string> expires;  // the item's "expires"
        bool accepted;
    } cases[] = {
        {"version-2 text, expiry as signed", v2, expiry, true},
        {"version-1 text, no expiry", v1, std::nullopt, true},
        {"expiry removed", v2, std::nullopt, false},
        {"expiry changed", v2, std::string("2099-01-31T00:00:00Z"), false},
        {"expiry written otherwise (same time)", v2, std::string("2027-01-31T02:00:00+02:00"), false},
        {"expiry added to a version-1 item", v1, expiry, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture capture;
        boost::property_tree::ptree item = ReleaseItem("ABC-123", "2.0", "4096", sha, c.signature);
        // Without a value the member is left out altogether, which selects the version-1 text.
        if (c.expires) item.put("expires", *c.expires);
        ProductDescription d = Abc();
        EXPECT_EQ(d.AddResourceServerInfo(item), c.accepted);
        // For a refused item latestVersion stays empty although the offer below holds "2.0". A
        // filled offer therefore does not mean that the signature held; the return value says
        // that.
        EXPECT_EQ(d.latestVersion, c.accepted ? "2.0" : "");
        EXPECT_EQ(capture.Contains("Release signature missing or invalid for ABC-123"), !c.accepted) << capture.All();
        // Either way the offer is kept as stated, for the release policy to name the reason.
        ASSERT_TRUE(d.offer);
        EXPECT_EQ(d.offer->version, "2.0");
        EXPECT_EQ(d.offer->expires, c.expires);
        EXPECT_EQ(d.offer->signature, c.signature);
    }
}

TEST_F(DescriptionTest, TheOfferIsEveryReadableItemOfTheProductAsStated) {
    ProductDescription d = Abc();
    EXPECT_FALSE(d.offer) << "nothing offered yet";
    boost::property_tree::ptree item = ReleaseItem("ABC-123", "2.0", "10", "", "");
    item.put("rollout", "25");
    item.put("expires", "soon");
    // No trusted keys are set, so the unsigned item is accepted. An expiry of "soon" is no date
    // and does not hinder it.
    ASSERT_TRUE(d.AddResourceServerInfo(item));
    ASSERT_TRUE(d.offer);
    EXPECT_EQ(d.offer->sku, "ABC-123");
    EXPECT_EQ(d.offer->size, 10);
    EXPECT_EQ(d.offer->rollout, std::optional<std::string>("25"));
    EXPECT_EQ(d.offer->expires, std::optional<std::string>("soon")) << "read as written; the policy judges it";

    // Another product's item, or one that lacks a required member, is no offer.
    EXPECT_FALSE(d.AddResourceServerInfo(ReleaseItem("XYZ", "3.0", "10", "", "")));
    boost::property_tree::ptree noLink = ReleaseItem("ABC-123", "3.0", "10", "", "");
    noLink.erase("permalink");
    EXPECT_FALSE(d.AddResourceServerInfo(noLink));
    // The offer still names 2.0 after both refusals, so it is replaced only once the item has
    // matched and its required members have been read.
    EXPECT_EQ(d.offer->version, "2.0");
    EXPECT_TRUE(d.offer->expires);

    // The next item replaces it, members it lacks included.
    ASSERT_TRUE(d.AddResourceServerInfo(ReleaseItem("ABC-123", "2.1", "10", "", "")));
    // The offer is replaced as a whole. If it were merged, the rollout of 25 and the expiry stated
    // for 2.0 would carry over to 2.1.
    EXPECT_EQ(d.offer->version, "2.1");
    EXPECT_FALSE(d.offer->rollout);
    EXPECT_FALSE(d.offer->expires);
}

TEST_F(DescriptionTest, DeltasAreReadAsListedAndEntriesThatDoNotReadAreLeftOut) {
    // A SHA-256 has 64 hexadecimal digits. One digest is in capitals to show the change to lower
    // case, and the 'g' used further down is the first letter that is no hexadecimal digit.
    const std::string a(64, 'a');
    const std::string B(64, 'B');
    // Of the nine entries only the first and the last are usable. Between them stand a missing
    // size, a short digest, a digest with wrong letters, a missing permalink, a size of 0, a size
    // in words and a plain string. The good entry at the end shows that a bad one is skipped and
    // does not stop the reading.
    const std::string item = R"({"product_sku": "ABC-123", "version": "2.0", "size": 1000,
        "permalink": "https://dl.example.test/abc.exe", "resources_site_link": "https://example.test/",
        "deltas": [
          {"from_sha256": ")" + a + R"(", "permalink": "https://dl.example.test/p1.zst", "size": 40, "sha256": ")" +
                             B + R"("},
          {"from_sha256": ")" + a + R"(", "permalink": "https://dl.example.test/no-size.zst", "sha256": ")" + B + R"("},
          {"from_sha256": "abc", "permalink": "https://dl.example.test/short.zst", "size": 40, "sha256": ")" + B +
                             R"("},
          {"from_sha256": ")" + std::string(64, 'g') + R"(", "permalink": "x", "size": 40, "sha256": ")" + B + R"("},
          {"from_sha256": ")" + a + R"(", "size": 40, "sha256": ")" + B + R"("},
          {"from_sha256": ")" + a + R"(", "permalink": "https://dl.example.test/zero.zst", "size": 0, "sha256": ")" +
                             B + R"("},
          {"from_sha256": ")" + a + R"(", "permalink": "https://dl.example.test/words.zst", "size": "big", "sha256": ")" +
                             B + R"("},
          "not an object",
          {"from_sha256": ")" + B + R"(", "permalink": "https://dl.example.test/p2.zst", "size": 70, "sha256": ")" +
                             a + R"("}
        ]})";
    LogCapture capture({"description"});
    ProductDescription d = Abc();
    ASSERT_TRUE(d.AddResourceServerInfo(Json(item)));
    // The count is asserted because the lines below index the list, which would be undefined
    // behaviour if it were shorter.
    ASSERT_EQ(d.deltas.size(), 2u) << capture.All();
    EXPECT_EQ(d.deltas[0].fromSha256, a);
    EXPECT_EQ(d.deltas[0].permalink, "https://dl.example.test/p1.zst");
    EXPECT_EQ(d.deltas[0].size, 40);
    EXPECT_EQ(d.deltas[0].sha256, std::string(64, 'b')) << "hexadecimal in lower case, as the digests compare";
    EXPECT_EQ(d.deltas[1].fromSha256, std::string(64, 'b'));
    EXPECT_EQ(d.deltas[1].permalink, "https://dl.example.test/p2.zst");
    // Each entry left out logs its own line: nine listed less two kept makes seven.
    EXPECT_EQ(capture.Matching("of the deltas of ABC-123 does not read; left out").size(), 7u) << capture.All();

    // An item without deltas (or with something else under the name) lists none.
    ASSERT_TRUE(d.AddResourceServerInfo(Json(kFullItem)));
    // The same description still held two deltas from the item before, so this also shows that a
    // new item clears the old list.
    EXPECT_TRUE(d.deltas.empty());
    boost::property_tree::ptree notAList = Json(kFullItem);
    // A plain text under "deltas" has no entries to walk through. It counts as an empty list, and
    // the item itself is still accepted.
    notAList.put("deltas", "none");
    ASSERT_TRUE(d.AddResourceServerInfo(notAList));
    EXPECT_TRUE(d.deltas.empty());
}
