// Registration, server queries, merging and state computation of the update manager, against
// the real test server.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "ManagerFixture.h"
#include "platform/KnownFolders.h"
#include "platform/OsVersion.h"
#include "release/ProductState.h"

namespace Velmora::ManagerTest {
namespace {

using namespace Velmora::UpdateManager;
using TestSupport::LogCapture;
using TestSupport::TestServer;
namespace fs = boost::filesystem;

class ManagerProcessing : public ManagerFixture {};

// Follows one registration through its whole effect: a single request, the merged description, the
// computed installer fields, the two events and the log lines. Nothing is downloaded; the state
// only says that 2.1 is newer than the local 0.0.
TEST_F(ManagerProcessing, AddProductAsksTheServerSetsUpTheInstallerAndReportsIt) {
    LogCapture capture({"update_manager"});
    Release("ABC-123", "2.1", "Setup.exe", "installer bytes");
    auto manager = MakeManager();
    EventRecorder events(*manager);

    manager->AddProduct(Soft("ABC-123"));

    const auto requests = m_server.Requests();
    // A fatal check, because the next line indexes the first request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, ResourcesPath("soft", "ABC-123"));
    const ProductInfo& info = manager->GetProduct(ProductKey{"ABC-123", "soft"});
    EXPECT_EQ(info.description.latestVersion, "2.1");
    EXPECT_TRUE(info.installer.initialised);
    EXPECT_EQ(info.installer.state, UpdateNeeded);
    EXPECT_EQ(info.installer.sourceUrl, m_server.Url("/dl/Setup.exe"));
    EXPECT_EQ(info.installer.installerPath, m_downloads / "Setup.exe");
    // The product event comes before the list event, and each is sent once.
    EXPECT_EQ(events.entries, (std::vector<std::string>{"changed ABC-123 update needed", "list"}));

    EXPECT_TRUE(capture.Contains(" Initialize UpdateManager"));
    EXPECT_TRUE(capture.Contains(" Getting descriptions for all products"));
    EXPECT_TRUE(capture.Contains("  Local computed data:"));
    // One log line: the engine writes the dump's newlines escaped.
    const std::string dump = "Data for ABC-123:\\n  URL:            " + m_server.Url("/dl/Setup.exe") +
                             "\\n  SKU:            ABC-123\\n  Type:           soft\\n  Local version:  0.0"
                             "\\n  Latest Version: 2.1\\n  Installer File: " + (m_downloads / "Setup.exe").string() +
                             "\\n  Status:         update needed";
    EXPECT_TRUE(capture.Contains(dump)) << capture.All();
}

TEST_F(ManagerProcessing, PasswordsInPermalinksNeverReachTheLogEvenAtDebugLevel) {
    LogCapture capture({"update_manager", "web", "description", "download"});
    Item item = Release("ABC-123", "2.1", "Setup.exe", "installer bytes");
    const std::string host = "127.0.0.1:" + std::to_string(m_server.Port());
    // Release has already published an answer with a plain link, so the changed item has to be
    // served again below to replace it before the manager asks.
    item.permalink = "http://user:hunter2@" + host + "/dl/Setup.exe";
    ServeAnswer(kSoftType, "ABC-123", Answer({item}));
    auto manager = MakeManager();
    manager->AddProduct(Soft("ABC-123"));
    // This has to hold as well as the next check: if the URL were not logged at all, the password
    // would be missing for the wrong reason. The user name stays visible, only the password is cut
    // out.
    EXPECT_TRUE(capture.Contains("http://user@" + host + "/dl/Setup.exe")) << capture.All();
    EXPECT_EQ(capture.All().find("hunter2"), std::string::npos) << capture.All();
}

// The second registration brings a new name and local version, while the server now has nothing to
// say. The caller's fields are replaced and the server's fields survive the 404, so 1.5 is
// compared with the remembered 2.1 and an update is still needed.
TEST_F(ManagerProcessing, AddProductTwiceKeepsOneRecordAndTheServerInformation) {
    Release("ABC-123", "2.1", "Setup.exe", "installer bytes");
    auto manager = MakeManager();
    manager->AddProduct(Soft("ABC-123", "0.0", "First name"));

    TestServer::Response notFound;
    notFound.status = 404;
    m_server.SetResponse(ResourcesPath("soft", "ABC-123"), notFound);
    LogCapture capture({"update_manager"});
    // Attached after the first registration, so the entries hold only what the second one sends.
    EventRecorder events(*manager);
    manager->AddProduct(Soft("ABC-123", "1.5", "Second name"));

    ASSERT_EQ(manager->Products().size(), 1u);
    const ProductInfo& info = manager->GetProduct(ProductKey{"ABC-123", "soft"});
    EXPECT_EQ(info.description.name, "Second name");
    EXPECT_EQ(info.description.localVersion, "1.5");
    EXPECT_EQ(info.description.latestVersion, "2.1");
    EXPECT_EQ(info.description.installerUrl, m_server.Url("/dl/Setup.exe"));
    EXPECT_EQ(info.installer.state, UpdateNeeded);
    EXPECT_TRUE(capture.Contains(" Product information for ABC-123: no release published at ")) << capture.All();
    // Already set up: only the list event, no product event.
    EXPECT_EQ(events.entries, (std::vector<std::string>{"list"}));
}

// Matching goes by product id first: the element with id 12345 and SKU OTHER goes to product
// 12345, although a product named OTHER was asked for too. That leaves OTHER without a version,
// since its only other element is rejected.
TEST_F(ManagerProcessing, AnswerElementsArePickedByProductIdThenSkuAndOddOnesAreReported) {
    // One request for both products; the element names the first by product id and carries the
    // second's SKU, an unknown element is reported, an incomplete one rejected, an empty skipped.
    Item byId;
    byId.sku = "OTHER";
    byId.productId = "12345";
    byId.permalink = m_server.Url("/dl/A.exe");
    byId.version = "3.0";
    // Keeps the valid link and version of the copied element, so only its identifiers can be the
    // reason it is turned away.
    Item unknown = byId;
    unknown.sku = "NOPE";
    unknown.productId = "";
    Item incomplete;
    incomplete.sku = "OTHER";
    incomplete.version = "4.0";  // no "permalink"
    Item empty;
    // The name and the site link are blanked so that the element carries no content, which is what
    // makes it skipped rather than reported.
    empty.name = "";
    empty.resourcesSiteLink = "";
    const std::string answer = Answer({byId, unknown, incomplete, empty});
    // The ids of one type are joined with a semicolon into one path segment. The answer is served
    // under the plain and the percent-encoded spelling, so the test does not depend on which one
    // the request uses.
    ServeAnswer("soft", "12345;OTHER", answer);
    ServeAnswer("soft", "12345%3BOTHER", answer);

    LogCapture capture;
    auto manager = MakeManager();
    manager->ProcessProductInfo({Soft("12345", "0.0", "Numbered"), Soft("OTHER", "0.0", "Other")});

    ASSERT_EQ(m_server.RequestCount(), 1u);
    EXPECT_EQ(manager->GetProduct(ProductKey{"12345", "soft"}).description.latestVersion, "3.0");
    EXPECT_EQ(manager->GetProduct(ProductKey{"OTHER", "soft"}).description.latestVersion, "");
    EXPECT_TRUE(capture.Contains("Server gave an unknown sku/product_id: \n[LOG] ## sku = NOPE\n[LOG] ## product_id = "))
        << capture.All();
    EXPECT_TRUE(capture.Contains(" Could not get product information for Other: invalid description data"));
    // Exactly one report: the empty element must not be counted as an unknown product.
    EXPECT_EQ(capture.Matching("Server gave an unknown").size(), 1u);

    // States are computed by the callers, not by the processing itself.
    EXPECT_FALSE(manager->GetProduct(ProductKey{"12345", "soft"}).installer.initialised);
    // Error is what a record holds until its state has been computed, so here it does not mean
    // that something failed.
    EXPECT_EQ(manager->GetProduct(ProductKey{"12345", "soft"}).installer.state, Error);
}

// An answer without a resource list is valid and not worth a log line. The product is still
// registered, with an empty latest version.
TEST_F(ManagerProcessing, AnswerWithoutResourcesChangesNothingAndLogsNothing) {
    ServeAnswer("soft", "ABC-123", "{}");
    auto manager = MakeManager();  // the first manager of a process may log its TLS set-up
    LogCapture capture;
    manager->AddProduct(Soft("ABC-123"));

    const ProductInfo& info = manager->GetProduct(ProductKey{"ABC-123", "soft"});
    EXPECT_EQ(info.description.latestVersion, "");
    EXPECT_EQ(info.installer.state, Unknown);  // the latest version is not known
    EXPECT_TRUE(capture.Lines().empty()) << capture.All();
}

// Both halves pass the soft product first and still see the firmware request first, so the order
// comes from the types and not from the caller's list.
TEST_F(ManagerProcessing, EveryTypeIsAskedInTypeOrderAndAConnectionFailureStopsTheQuery) {
    // Type order: firmware before soft.
    Item firmware;
    firmware.sku = "FW-1";
    firmware.permalink = m_server.Url("/dl/fw.bin");
    firmware.version = "1.0";
    ServeAnswer("firmware", "FW-1", Answer({firmware}));
    Release("ABC-123", "2.1", "Setup.exe", "x");
    ProductDescription fw(ProductKey{"FW-1", "firmware"}, "Firmware", "0.0", "");

    {
        // This manager is gone before the requests are cleared, so it cannot add requests to the
        // second half.
        auto manager = MakeManager();
        manager->ProcessProductInfo({Soft("ABC-123"), fw});
        EXPECT_EQ(m_server.RequestCount(), 2u);
        EXPECT_EQ(m_server.Requests()[0].target, ResourcesPath("firmware", "FW-1"));
    }

    // The firmware request now gets no answer at all: the soft products are not asked.
    m_server.ClearRequests();
    m_server.SetRawHandler(ResourcesPath("firmware", "FW-1"),
                           [](const TestServer::Request&, TestServer::Connection& connection) {
                               // Nothing is written before the close, so the client gets no HTTP
                               // status at all. That is a connection failure, unlike an error
                               // status.
                               connection.CloseAfter();
                           });
    LogCapture capture;
    auto manager = MakeManager();
    manager->ProcessProductInfo({Soft("ABC-123"), fw});
    const auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, ResourcesPath("firmware", "FW-1"));
    // One line for the whole query, not one for each product that was left unasked.
    EXPECT_EQ(capture.Matching(" Could not connect to resources server.").size(), 1u) << capture.All();
    // The soft product has a record although its type was never asked; GetProduct would throw
    // otherwise. Only the server's part of the record is empty.
    EXPECT_EQ(manager->GetProduct(ProductKey{"ABC-123", "soft"}).description.latestVersion, "");
}

// The port is not a number, so no request URL can be built from the server text. Registration
// still has to finish in the usual way: the record exists, its state is computed as unknown and
// both events are sent.
TEST_F(ManagerProcessing, ServerTextThatMakesNoUrlIsAConnectionFailureNotACrash) {
    LogCapture capture;
    Manager manager("", "127.0.0.1:notaport");
    EventRecorder events(manager);
    EXPECT_NO_THROW(manager.AddProduct(Soft("ABC-123")));
    EXPECT_EQ(manager.GetProduct(ProductKey{"ABC-123", "soft"}).installer.state, Unknown);
    EXPECT_TRUE(capture.Contains(" Could not connect to resources server.")) << capture.All();
    EXPECT_EQ(events.entries, (std::vector<std::string>{"changed ABC-123 unknown", "list"}));
}

// The text "2.x" is passed on by the server query and only fails when versions are compared. The
// failure ends in a state and a log line, and neither a launch nor a later poll may throw because
// of it.
TEST_F(ManagerProcessing, UnreadableVersionFromTheServerGivesUnknownInsteadOfAnError) {
    Release("ABC-123", "2.x", "Setup.exe", "x");
    LogCapture capture;
    auto manager = MakeManager();
    EXPECT_NO_THROW(manager->AddProduct(Soft("ABC-123")));
    EXPECT_EQ(State(*manager, "ABC-123"), Unknown);
    EXPECT_TRUE(capture.Contains(" Could not compute status for ABC-123: unreadable version")) << capture.All();
    // An unknown state offers nothing to download, so the launch is refused.
    EXPECT_FALSE(manager->LaunchDownload(ProductKey{"ABC-123", "soft"}, 0));
    EXPECT_NO_THROW(manager->UpdateStates());
}

TEST_F(ManagerProcessing, RefreshProductAsksAgainAndRecomputes) {
    Release("ABC-123", "2.1", "Setup.exe", "x");
    auto manager = MakeManager();
    manager->AddProduct(Soft("ABC-123", "1.0"));
    EXPECT_EQ(State(*manager, "ABC-123"), UpdateNeeded);

    // Publishes 1.0, equal to the registered local version, so the state has to go from update
    // needed to up-to-date.
    Release("ABC-123", "1.0", "Setup.exe", "x");  // nothing newer any more
    EventRecorder events(*manager);
    EXPECT_TRUE(manager->RefreshProduct(ProductKey{"ABC-123", "soft"}));
    EXPECT_EQ(State(*manager, "ABC-123"), UpToDate);
    // One request from AddProduct and one from RefreshProduct.
    EXPECT_EQ(m_server.RequestsFor("/api/").size(), 2u);
    // The product's new state is reported, as a poll's switch is.
    EXPECT_EQ(events.entries, (std::vector<std::string>{"changed ABC-123 up-to-date", "list"}));

    // Unknown key: false, no request, no event, no record.
    EXPECT_FALSE(manager->RefreshProduct(ProductKey{"ABC-123", "firmware"}));
    EXPECT_EQ(m_server.RequestsFor("/api/").size(), 2u);
    EXPECT_EQ(events.entries.size(), 2u);
    EXPECT_EQ(manager->Products().size(), 1u);
}

TEST_F(ManagerProcessing, UnknownKeysAreRefusedByEveryOperation) {
    LogCapture capture;
    auto manager = MakeManager();
    const ProductKey nobody{"NOBODY", "soft"};
    // Written out instead of using EXPECT_THROW because the message is checked as well as the
    // type.
    try {
        manager->GetProduct(nobody);
        FAIL() << "no error for an unknown key";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid map<K, T> key");
    }
    // Goes through a const reference so that the const lookup is checked too.
    const Manager& constManager = *manager;
    EXPECT_THROW(constManager.GetProduct(nobody), std::out_of_range);

    EXPECT_FALSE(manager->LaunchDownload(nobody, Manager::kRestartDownload));
    EXPECT_FALSE(manager->StopDownload(nobody));
    EXPECT_FALSE(manager->CancelDownload(nobody));
    EXPECT_FALSE(manager->LaunchInstall(nobody, true, "", ""));
    EXPECT_TRUE(capture.Contains("Could not find product info for NOBODY while launching download"));
    // Stopping and cancelling use the same wording, hence two matches.
    EXPECT_EQ(capture.Matching("Could not find product info for NOBODY while stopping download").size(), 2u);
    EXPECT_TRUE(capture.Contains("Could not find product info for NOBODY while launching install"));
    // Looking up an unknown key must not leave an empty record behind, as a map's index operator
    // would.
    EXPECT_TRUE(manager->Products().empty());
}

// One row of the table below: the range of systems the release allows, where an empty bound means
// no limit, the installed version, and the state expected from them.
struct OsCase {
    const char* platformMin;
    const char* platformMax;
    const char* local;
    std::int32_t expected;
};

TEST_F(ManagerProcessing, LatestReleaseForAnotherSystemGivesUnsupportedOsOnlyWhenAnUpdateIsNeeded) {
    // Fixes the system version at 6.2, so the rows give the same result on whatever machine runs
    // them. A minimum of 10.0 is too new and a maximum of 6.1 too old, while a maximum of 6.2
    // still includes 6.2.
    Platform::SetOsVersionOverride(Platform::OsVersion{6, 2, 0});
    const OsCase cases[] = {
        {"10.0", "", "0.0", UnsupportedOS},
        {"6.1", "", "0.0", UpdateNeeded},
        {"", "6.1", "0.0", UnsupportedOS},
        {"", "6.2", "0.0", UpdateNeeded},
        {"10.0", "", "2.1", UpToDate},  // nothing to install: the OS does not matter
    };
    for (const OsCase& c : cases) {
        Item item;
        item.platformMin = c.platformMin;
        item.platformMax = c.platformMax;
        Release("ABC-123", "2.1", "Setup.exe", "x", item);
        // A new manager for each row, so that no record from the row before is merged into this
        // one.
        auto manager = MakeManager();
        manager->AddProduct(Soft("ABC-123", c.local));
        EXPECT_EQ(State(*manager, "ABC-123"), c.expected)
            << "min " << c.platformMin << " max " << c.platformMax << " local " << c.local;
    }
}

TEST_F(ManagerProcessing, DownloadPathIsTheUrlsSafeLastSegmentInTheDownloadsFolder) {
    auto manager = MakeManager();
    // Takes the manager as a parameter because three of them, each made under a different folder
    // setting, are asked below.
    const auto pathFor = [](const Manager& m, const std::string& url) {
        ProductDescription description = Soft("ABC-123");
        description.installerUrl = url;
        description.latestVersion = "2.1";
        return m.GetDownloadPath(description);
    };
    EXPECT_EQ(manager->DownloadFolder(), m_downloads.string());
    EXPECT_EQ(pathFor(*manager, "http://h/dir/Setup.exe"), m_downloads / "Setup.exe");
    EXPECT_EQ(pathFor(*manager, "Setup.exe"), m_downloads / "Setup.exe");
    // The query is cut off before the last segment is taken, so a name given in it has no
    // influence on the file.
    EXPECT_EQ(pathFor(*manager, "http://h/dir/Setup.exe?name=.bashrc"), m_downloads / "Setup.exe");
    // The escape is decoded first, "%2E" becoming ".", and the leading dot is dropped afterwards.
    // In the other order the result would be a hidden file.
    EXPECT_EQ(pathFor(*manager, "http://h/dir/%2Ebashrc"), m_downloads / "bashrc");
    // A URL that names no file: the product and version name it, never the folder itself.
    EXPECT_EQ(pathFor(*manager, "http://h/dir/"), m_downloads / "ABC-123-2.1-installer");

    // A folder given with a trailing separator still gets one separator.
    Platform::SetKnownFolderOverride(Platform::KnownFolder::Downloads, m_downloads.string() + "/");
    auto trailing = MakeManager();
    // Compared as strings because path comparison goes element by element and would not show a
    // doubled separator.
    EXPECT_EQ(pathFor(*trailing, "http://h/Setup.exe").string(), m_downloads.string() + "/Setup.exe");

    // No Downloads folder: the name alone (relative to the working folder).
    Platform::SetKnownFolderOverride(Platform::KnownFolder::Downloads, std::nullopt);
    auto none = MakeManager();
    EXPECT_EQ(none->DownloadFolder(), "");
    EXPECT_EQ(pathFor(*none, "http://h/Setup.exe"), fs::path("Setup.exe"));
}

TEST_F(ManagerProcessing, TheChannelIsTheLastSegmentOfTheRequest) {
    // Release also publishes this item as the "latest" answer. The second Release below overwrites
    // that with 2.1, so the order of the two calls matters; only the separately served beta path
    // keeps 2.2.
    Item beta = Release("ABC-123", "2.2", "Setup-beta.exe", "beta bytes");
    TestServer::Response answer;
    answer.body = Answer({beta});
    m_server.SetResponse("/api/resources/soft/ABC-123/" + std::string(kPlatformName) + "/beta", answer);
    Release("ABC-123", "2.1", "Setup.exe", "stable bytes");  // what "latest" answers

    auto manager = MakeManager();
    EXPECT_EQ(manager->Channel(), "latest");
    manager->AddProduct(Soft("ABC-123"));
    EXPECT_EQ(manager->GetProduct(ProductKey{"ABC-123", "soft"}).description.latestVersion, "2.1");

    // Takes effect with the next question to the server, which the refresh below asks.
    manager->SetChannel("beta");
    m_server.ClearRequests();
    ASSERT_TRUE(manager->RefreshProduct(ProductKey{"ABC-123", "soft"}));
    ASSERT_EQ(m_server.Requests().size(), 1u);
    EXPECT_EQ(m_server.Requests()[0].target, "/api/resources/soft/ABC-123/" + std::string(kPlatformName) + "/beta");
    EXPECT_EQ(manager->GetProduct(ProductKey{"ABC-123", "soft"}).description.latestVersion, "2.2");
}

// The flag says whether the server gave a usable answer, not whether the product was found. JSON
// without the product and a 404 both count as answers; a 500, a body that is not JSON and a closed
// connection do not.
TEST_F(ManagerProcessing, ServerAnsweredTellsAnAnswerFromNoAnswer) {
    const std::string url = m_server.BaseUrl() + ResourcesPath("soft", "ABC-123");
    const struct {
        const char* what;
        // Publishes this case's answer. It runs inside the loop, before the manager of the case
        // asks, and replaces the answer of the case before at the same path.
        std::function<void()> serve;
        bool answered;
        std::string line;   // the line that says what came back ("": none of these)
        const char* level;  // its level
    } cases[] = {
        {"a JSON answer", [&] { Release("ABC-123", "2.1", "Setup.exe", "x"); }, true, "", ""},
        {"a JSON answer without the product", [&] { ServeAnswer("soft", "ABC-123", "{\"resources\": []}"); }, true,
         "", ""},
        {"404: nothing published there", [&] { m_server.SetResponse(ResourcesPath("soft", "ABC-123"),
                                                                     TestServer::Response::WithStatus(404)); },
         true, " Product information for ABC-123: no release published at " + url, "info"},
        {"500", [&] { m_server.SetResponse(ResourcesPath("soft", "ABC-123"), TestServer::Response::WithStatus(500)); },
         false, " Could not get product information for ABC-123: the server answered HTTP 500 at " + url, "error"},
        {"not JSON", [&] { ServeAnswer("soft", "ABC-123", "<html>maintenance</html>"); }, false,
         " Could not get product information for ABC-123: invalid response (no response or invalid JSON)", "error"},
        {"the connection closed without an answer",
         [&] {
             m_server.SetRawHandler(ResourcesPath("soft", "ABC-123"),
                                    [](const TestServer::Request&, TestServer::Connection& connection) {
                                        connection.CloseAfter();
                                    });
         },
         false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.serve();
        auto manager = MakeManager();
        EXPECT_FALSE(manager->ServerAnswered()) << "nothing asked yet";
        LogCapture capture({"update_manager"});
        manager->AddProduct(Soft("ABC-123"));
        EXPECT_EQ(manager->ServerAnswered(), c.answered);
        // Looks at every captured line that carries one of the three phrases, so a case fails on a
        // wrong extra message and not only on a missing one.
        for (const std::string& line : capture.Lines()) {
            for (const char* other : {"no release published", "the server answered HTTP", "invalid response"}) {
                if (line.find(other) == std::string::npos) continue;
                EXPECT_NE(line.find(c.line), std::string::npos) << line;
                // Needed beside the check above: searching for an empty string always succeeds, so
                // a case that expects no such line would otherwise accept any of them.
                EXPECT_FALSE(c.line.empty()) << line;
                // The level stands between a bar and a space in the log line, so a 404 has to be
                // logged as info and the other two as errors.
                EXPECT_NE(line.find(std::string("| ") + c.level + " "), std::string::npos) << line;
            }
        }
        if (!c.line.empty()) {
            EXPECT_TRUE(capture.Contains(c.line)) << capture.All();
        }
    }
    Manager unreachable("", "127.0.0.1:notaport");
    unreachable.AddProduct(Soft("ABC-123"));
    EXPECT_FALSE(unreachable.ServerAnswered());
}

}  // namespace
}  // namespace Velmora::ManagerTest
