// The product state machine driven as the window drives it: actions, the 50 ms polls, the
// install thread with real installer programs, real downloads from the test server.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "ManagerFixture.h"
#include "platform/KnownFolders.h"
#include "release/ProductState.h"
#include "support/OwnDownload.h"

namespace Velmora::ManagerTest {
namespace {

using namespace Velmora::UpdateManager;
using TestSupport::LogCapture;
using TestSupport::ReadFile;
using TestSupport::TempDir;
using TestSupport::TestServer;
using TestSupport::WriteFile;
using TestSupport::WriteOwnFile;
namespace fs = boost::filesystem;

const ProductKey kKey{"ABC-123", "soft"};

// Fills a string from a linear congruential generator, so the same size and seed give the same
// bytes on each run. Unsigned arithmetic wraps, which is well defined. Seed 1 gives 1103527590 in
// the first step, 16838 after the shift and 0xC6 as the first byte.
std::string Bytes(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    unsigned value = seed;
    for (char& c : data) {
        value = value * 1103515245u + 12345u;
        // Takes bits from the middle of the value, because the lowest bits of such a generator
        // repeat after a few steps.
        c = static_cast<char>(value >> 16);
    }
    return data;
}

// A raw answer that sends the head of `body` at once and then the rest in 1 KiB pieces every
// 10 ms, or holds the rest back until `release` is set; ends when the client goes away.
TestServer::RawHandler SlowBody(std::string body, std::size_t head, std::atomic<bool>* release = nullptr) {
    return [body = std::move(body), head, release](const TestServer::Request&, TestServer::Connection& connection) {
        connection.CloseAfter();
        // Announces the full length before any of the body is sent, so a client can tell a broken
        // transfer from a complete one.
        if (!connection.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")) return;
        if (!connection.Write(body.substr(0, head))) return;
        if (release != nullptr) {
            while (!release->load()) {
                // A failed sleep means that the connection is gone. Without this way out the
                // handler would wait for a flag that may never be set.
                if (!connection.Sleep(5)) return;
            }
            connection.Write(body.substr(head));
            return;
        }
        // With a body of 1000000 bytes and a head of 60000 this makes 918 pieces, so the transfer
        // takes more than nine seconds. That leaves plenty of time to stop it halfway.
        for (std::size_t at = head; at < body.size(); at += 1024) {
            if (!connection.Sleep(10) || !connection.Write(body.substr(at, 1024))) return;
        }
    };
}

class ManagerStateMachine : public ManagerFixture {
protected:
    // Registers ABC-123 (local 0.0) with a release of `body` and downloads it to "installer
    // available".
    void DownloadToAvailable(Manager& manager) {
        manager.AddProduct(Soft("ABC-123"));
        ASSERT_TRUE(manager.LaunchDownload(kKey, Manager::kRestartDownload));
        // A fatal assertion only leaves this helper, so after a failure the calling test goes on
        // with a product that is not ready. The release has to be published before the call.
        ASSERT_TRUE(Poll(manager, [&] { return State(manager, "ABC-123") == InstallerAvailable; }, false))
            << ProductStateToString(State(manager, "ABC-123"));
    }

    // Only the file requests; the product queries under the API path are left out, so the counts
    // below are numbers of download attempts.
    std::vector<TestServer::Request> DownloadRequests() const { return m_server.RequestsFor("/dl/"); }
};

// Walks a product from registration to a finished installation and checks the states, the events,
// the confirm file and the log on the way. The installation is launched from inside the event
// handler, so the manager is called back in the middle of a poll.
TEST_F(ManagerStateMachine, HappyPathRunsFromUpdateNeededToInstalledWithEveryEventInOrder) {
    TempDir records;
    const fs::path record = records / "arguments.txt";
    const std::string script = InstallerScript(record, 0);
    m_server.ServeFile("/dl/Setup.sh", script);
    // The server offers 2.0 until the installer has run, then nothing newer than the local 1.0
    // (it is not asked again after a complete installation).
    m_server.SetHandler(ResourcesPath("soft", "ABC-123"), [&](const TestServer::Request&) {
        Item item;
        item.sku = "ABC-123";
        item.permalink = m_server.Url("/dl/Setup.sh");
        // The record file only exists once the installer has run. A second question would
        // therefore be answered with 1.0, equal to the local version, and an up-to-date state
        // would show up in the trace.
        item.version = fs::exists(record) ? "1.0" : "2.0";
        item.size = std::to_string(script.size());
        item.checksum = Md5Of(script);
        TestServer::Response response;
        response.body = Answer({item});
        return response;
    });

    LogCapture capture({"update_manager"});
    auto manager = MakeManager();
    EventRecorder events(*manager);
    std::vector<std::int32_t> trace;
    // Stores a state only when it differs from the last one, so repeated polls in the same state
    // leave one entry. It is called from the listener and from the poll conditions, which catches
    // states that are visible in only one of the two places.
    auto note = [&] {
        const std::int32_t state = State(*manager, "ABC-123");
        if (trace.empty() || trace.back() != state) trace.push_back(state);
    };
    std::string confirmAtAvailable;
    events.onChanged = [&](const ProductChangedEvent&) {
        note();
        // The stored text doubles as a flag: once it is filled, a repeated event in the same state
        // does not launch again.
        if (State(*manager, "ABC-123") == InstallerAvailable && confirmAtAvailable.empty()) {
            // Read before the launch, while the file still describes the waiting installer. The
            // contents are checked after the run.
            confirmAtAvailable = ReadFile(m_downloads / "Setup.sh.confirm");
            EXPECT_TRUE(manager->LaunchInstall(kKey, true, "", ""));  // as the window does
        }
    };

    manager->AddProduct(Soft("ABC-123", "1.0"));
    // Refused because there is no downloaded installer yet.
    EXPECT_FALSE(manager->LaunchInstall(kKey, true, "", ""));
    ASSERT_TRUE(manager->LaunchDownload(kKey, Manager::kRestartDownload));
    note();
    ASSERT_TRUE(Poll(*manager, [&] {
        note();
        return events.Has("changed ABC-123 install complete");
    }, false));
    manager->UpdateStates();  // every poll in "install complete" reports the product again
    // The finished event follows the "install complete" state, so it needs a wait of its own.
    ASSERT_TRUE(Poll(*manager, [&] {
        note();
        return events.Has("finished ABC-123 succeeded");
    }));

    // A complete installation is not followed by a second question to the server: the state
    // stays "install complete" for the caller to act on. The install launched on "installer
    // available" starts in the same poll: "installer start" is passed before anyone looks.
    EXPECT_EQ(trace, (std::vector<std::int32_t>{UpdateNeeded, DownloadInProgress, InstallerAvailable,
                                                InstallInProgress, InstallComplete}));
    const auto seen = events.WithoutProgress();
    // Besides the content, this makes the iterator arithmetic below valid. The exact number
    // depends on how many polls found the state "install complete", so only the start and the end
    // of the list are compared.
    ASSERT_GE(seen.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5),
              (std::vector<std::string>{"changed ABC-123 update needed", "list", "complete ABC-123 100",
                                        "changed ABC-123 installer available", "changed ABC-123 install in progress"}));
    EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()),
              (std::vector<std::string>{"changed ABC-123 install complete", "finished ABC-123 succeeded"}));
    EXPECT_EQ(m_server.RequestsFor(ResourcesPath("soft", "ABC-123")).size(), 1u) << "the server is asked once";
    // A lower bound, because the number of reports grows with each poll.
    EXPECT_GE(events.Count("changed ABC-123 install complete"), 3u);
    // Two scales are in use: events during the transfer carry a fraction from 0 to 1, the
    // completion event carries 100.
    for (const auto& progress : events.progress) {
        if (progress.complete) {
            EXPECT_EQ(progress.progress, 100.0);
            EXPECT_FALSE(progress.interrupted);
        } else {
            EXPECT_GE(progress.progress, 0.0);
            EXPECT_LE(progress.progress, 1.0);
        }
    }

    // The installer ran silently; the confirm file described the verified download.
    EXPECT_EQ(ReadFile(record), "/VERYSILENT\n");
    boost::property_tree::ptree confirm;
    std::istringstream confirmText(confirmAtAvailable);
    boost::property_tree::read_json(confirmText, confirm);
    EXPECT_EQ(confirm.get<std::string>("size"), std::to_string(script.size()));
    EXPECT_EQ(confirm.get<std::string>("checksum"), Md5Of(script));
    EXPECT_EQ(confirm.get<std::string>("extension"), ".sh");

    EXPECT_TRUE(capture.Contains(" Launch download for ABC-123 (soft/ABC-123)"));
    EXPECT_TRUE(capture.Contains("State for product ABC-123 (soft) switch from download in progress to installer available"));
    EXPECT_TRUE(capture.Contains("State for product ABC-123 (soft) switch from installer start to install in progress"));
    // The change to "install complete" is made by the install thread and not found by a poll, so
    // it is logged with the installation message below instead of a switch line.
    EXPECT_FALSE(capture.Contains("switch from install in progress to install complete"));
    EXPECT_TRUE(capture.Contains("Installation of ABC-123 (" + (m_downloads / "Setup.sh").string() +
                                 ") complete with status install complete"))
        << capture.All();
    EXPECT_TRUE(capture.Contains("Install of product 'soft/ABC-123' succeeded"));
}

// A resumed download steps back 32768 bytes from the end of the partial file and fetches that
// stretch again. After a clean close at 100000 bytes the second request starts at 67232.
TEST_F(ManagerStateMachine, InterruptedDownloadResumesFromThirtyTwoKilobytesBeforeTheEndOfThePartialFile) {
    const std::string body = Bytes(200000, 1);
    // A clean close before the announced length and a reset are both interruptions.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "clean close");
        // Removes the result of the first round, so that the second one starts without an
        // installer as well.
        fs::remove(m_downloads / "Setup.exe");
        fs::remove(m_downloads / "Setup.exe.confirm");
        m_server.ClearRequests();
        Release("ABC-123", "2.0", "Setup.exe", body);
        TestServer::Response cut;
        cut.body = body;
        // Cuts the connection halfway through the 200000 bytes while the full length is announced.
        cut.closeAfter = 100000;
        cut.reset = reset;
        m_server.SetResponse("/dl/Setup.exe", cut);

        LogCapture capture({"update_manager"});
        auto manager = MakeManager();
        EventRecorder events(*manager);
        manager->AddProduct(Soft("ABC-123"));
        ASSERT_TRUE(manager->LaunchDownload(kKey, Manager::kRestartDownload));
        ASSERT_TRUE(Poll(*manager, [&] { return State(*manager, "ABC-123") == DownloadInterrupted; }));
        EXPECT_TRUE(events.Has("interrupted ABC-123"));
        EXPECT_TRUE(capture.Contains("switch from download in progress to download interrupted"));
        // What reached the file before the break: all of it after a clean close (a reset may
        // drop the last bytes in flight).
        const auto onDisk = fs::file_size(m_downloads / "Setup.exe.part");
        if (reset) {
            // Also keeps the unsigned subtraction in the Range check from wrapping around.
            ASSERT_GT(onDisk, 32768u);
            ASSERT_LE(onDisk, 100000u);
        } else {
            ASSERT_EQ(onDisk, 100000u);
        }
        // The last reported fraction has to agree with the file: 100000 of 200000 bytes is 0.5
        // after a clean close.
        EXPECT_NEAR(events.progress.back().progress, static_cast<double>(onDisk) / 200000.0, 1e-9);

        // Replaces the cut answer, otherwise the resumed request would break off as well.
        m_server.ServeFile("/dl/Setup.exe", body);
        // Without the restart flag an interrupted download is continued; with it the partial file
        // would be thrown away.
        ASSERT_TRUE(manager->LaunchDownload(kKey, 0));
        ASSERT_TRUE(Poll(*manager, [&] { return State(*manager, "ABC-123") == InstallerAvailable; }));
        const auto requests = DownloadRequests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_FALSE(requests[0].HasHeader("Range"));
        EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(onDisk - 32768) + "-");
        // Compared inside EXPECT_TRUE so that a failure does not print 200000 binary bytes.
        EXPECT_TRUE(ReadFile(m_downloads / "Setup.exe") == body);
    }
}

// Stopping only asks the task to end. The state stays "download in progress" until the next poll
// notices, and that poll makes it "download paused".
TEST_F(ManagerStateMachine, StopDownloadPausesAtTheNextPollAndTheDownloadResumesFromTheBytesOnDisk) {
    const std::string body = Bytes(1000000, 2);
    Release("ABC-123", "2.0", "Setup.exe", body);
    m_server.SetRawHandler("/dl/Setup.exe", SlowBody(body, 60000));

    LogCapture capture({"update_manager"});
    auto manager = MakeManager();
    EventRecorder events(*manager);
    manager->AddProduct(Soft("ABC-123"));
    ASSERT_TRUE(manager->LaunchDownload(kKey, Manager::kRestartDownload));
    // The head alone is 60000 of 1000000 bytes, a fraction of 0.06, so a higher value shows that
    // the slow part has begun. The check for an event comes first because back() needs a filled
    // list.
    ASSERT_TRUE(Poll(*manager, [&] { return events.Has("progress ABC-123") && events.progress.back().progress > 0.06; }));

    ASSERT_TRUE(manager->StopDownload(kKey));
    EXPECT_EQ(State(*manager, "ABC-123"), DownloadInProgress);
    EXPECT_TRUE(capture.Contains("Stop download for ABC-123 (ABC-123)"));
    manager->UpdateStates();
    EXPECT_EQ(State(*manager, "ABC-123"), DownloadPaused);
    EXPECT_TRUE(capture.Contains("switch from download in progress to download paused"));

    const auto onDisk = fs::file_size(m_downloads / "Setup.exe.part");
    // More than the head is on disk, which also guarantees that the start of the resumed range
    // below is positive.
    ASSERT_GT(onDisk, 60000u);
    // Serves the file at full speed from here on, so the resumed download does not take seconds.
    m_server.ServeFile("/dl/Setup.exe", body);
    ASSERT_TRUE(manager->LaunchDownload(kKey, 0));
    ASSERT_TRUE(Poll(*manager, [&] { return State(*manager, "ABC-123") == InstallerAvailable; }));
    const auto requests = DownloadRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].Header("Range"), "bytes=" + std::to_string(onDisk - 32768) + "-");
    EXPECT_TRUE(ReadFile(m_downloads / "Setup.exe") == body);
}

TEST_F(ManagerStateMachine, ChecksumMismatchEndsInDownloadErrorAndTheNextLaunchStartsAtByteZero) {
    const std::string good = Bytes(50000, 3);
    std::string bad = good;
    // Flips bits in one byte and leaves the length alone, so only the checksum can tell the two
    // bodies apart.
    bad[1000] ^= 0x55;
    Item item;
    // The release names the checksum of the good body while the damaged one is served. The same
    // release therefore fits once the good file is put in place.
    item.checksum = Md5Of(good);
    Release("ABC-123", "2.0", "Setup.exe", bad, item);

    LogCapture capture({"update_manager"});
    auto manager = MakeManager();
    EventRecorder events(*manager);
    manager->AddProduct(Soft("ABC-123"));
    ASSERT_TRUE(manager->LaunchDownload(kKey, Manager::kRestartDownload));
    ASSERT_TRUE(Poll(*manager, [&] { return State(*manager, "ABC-123") == DownloadError; }));
    EXPECT_TRUE(capture.Contains("switch from download in progress to download error"));
    EXPECT_FALSE(events.Has("complete ABC-123 100"));
    // A failed download stays so on later polls.
    manager->UpdateStates();
    EXPECT_EQ(State(*manager, "ABC-123"), DownloadError);

    // Not resumed (that would keep the damaged start): deleted and fetched again from byte 0.
    m_server.ServeFile("/dl/Setup.exe", good);
    // The flag 0 would resume a paused or interrupted download. After a download error the launch
    // starts over by itself, without the restart flag.
    ASSERT_TRUE(manager->LaunchDownload(kKey, 0));
    ASSERT_TRUE(Poll(*manager, [&] { return State(*manager, "ABC-123") == InstallerAvailable; }));
    const auto requests = DownloadRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].HasHeader("Range"));
    EXPECT_TRUE(ReadFile(m_downloads / "Setup.exe") == good);
}

TEST_F(ManagerStateMachine, InstallerExitingWithAnErrorEndsInErrorAndAFailedInstall) {
    TempDir records;
    const fs::path record = records / "arguments.txt";
    // The installer program exits with code 3; a code other than 0 makes the installation fail.
    Release("ABC-123", "2.0", "Setup.sh", InstallerScript(record, 3));

    LogCapture capture({"update_manager"});
    auto manager = MakeManager();
    DownloadToAvailable(*manager);
    // Attached after the download, so only events of the installation are recorded.
    EventRecorder events(*manager);
    // Not silent and with arguments of its own. The text is split at the space, so the program
    // receives two arguments and no "/VERYSILENT".
    ASSERT_TRUE(manager->LaunchInstall(kKey, false, "--mode test", ""));
    // The first launch has already moved the state on from "installer available", so a second one
    // cannot start the program twice.
    EXPECT_FALSE(manager->LaunchInstall(kKey, false, "", ""));
    EXPECT_TRUE(capture.Contains("Attempt to launch installer for ABC-123 (ABC-123) but installer is not available."));
    ASSERT_TRUE(Poll(*manager, [&] { return events.Has("finished ABC-123 failed"); }));

    EXPECT_EQ(ReadFile(record), "--mode\ntest\n");
    EXPECT_TRUE(capture.Contains("Installation of ABC-123 (" + (m_downloads / "Setup.sh").string() +
                                 ") complete with status error"))
        << capture.All();
    EXPECT_TRUE(capture.Contains("Install of product 'soft/ABC-123' failed or was cancelled"));
    EXPECT_FALSE(capture.Contains("to error"));  // the install thread's change is not a poll's switch
    // The refresh finds the confirmed installer again.
    EXPECT_EQ(State(*manager, "ABC-123"), InstallerAvailable);
}

// A state found by a refresh is reported as a poll's switch is. A confirm file edited while the
// window offers "Launch Installer" is often first seen by the refresh that follows a failed install;
// without the report the window never hears of the paused download and never starts it again.
TEST_F(ManagerStateMachine, AChangeFoundByARefreshIsReportedAsAPollsSwitchIs) {
    TempDir records;
    const std::string installer = InstallerScript(records / "arguments.txt", 3);
    Release("ABC-123", "2.0", "Setup.sh", installer);

    LogCapture capture({"update_manager"});
    auto manager = MakeManager();
    DownloadToAvailable(*manager);
    EventRecorder events(*manager);
    const fs::path confirm = m_downloads / "Setup.sh.confirm";
    std::string text = ReadFile(confirm);
    // The quotes are part of the search text, so only the complete value matches and not the same
    // digits inside a longer one.
    const std::string size = "\"" + std::to_string(installer.size()) + "\"";
    // Replacing at a position that was not found would throw, so the test ends here with the
    // file's text instead.
    ASSERT_NE(text.find(size), std::string::npos) << text;
    // The confirm file now claims five bytes more than the installer has. The file on disk counts
    // as an unfinished download, which is why the state becomes paused rather than available.
    text.replace(text.find(size), size.size(), "\"" + std::to_string(installer.size() + 5) + "\"");
    WriteFile(confirm, text);

    // No poll runs between the edit and this call, so the refresh is the first to see the change
    // and the only one that can report it.
    ASSERT_TRUE(manager->RefreshProduct(kKey));
    EXPECT_EQ(State(*manager, "ABC-123"), DownloadPaused);
    EXPECT_EQ(events.Count("changed ABC-123 download paused"), 1u) << capture.All();
    EXPECT_TRUE(capture.Contains("switch from installer available to download paused")) << capture.All();
    // Nothing changed: nothing is reported.
    ASSERT_TRUE(manager->RefreshProduct(kKey));
    EXPECT_EQ(events.Count("changed ABC-123 download paused"), 1u);
}

// One way in which a release turns out to be an archive, together with the place it is unpacked
// to.
struct ZipCase {
    // Path on the server; its last segment may lack the archive extension, as in the second case.
    const char* path;
    const char* disposition;  // Content-Disposition, or nullptr
    // True passes a folder to LaunchInstall, false passes an empty string and leaves the choice to
    // the manager.
    bool ownDestination;
};

TEST_F(ManagerStateMachine, ZipReleaseIsUnpackedInsteadOfRun) {
    const std::string archive = ZipArchive({{"Product/readme.txt", "hello"}, {"Product/bin/tool", "tool"}});
    const ZipCase cases[] = {
        {"/dl/Package.zip", nullptr, false},
        {"/dl/download", "attachment; filename=\"Package.zip\"", true},
    };
    for (const ZipCase& c : cases) {
        SCOPED_TRACE(c.path);
        TempDir destination;
        const std::string file = fs::path(c.path).filename().string();
        Release("ABC-123", "2.0", file, archive);
        if (c.disposition != nullptr) {
            TestServer::Response shape;
            // The second URL ends in "download", so the name that marks the content as an archive
            // only comes from this header.
            shape.headers.push_back({"Content-Disposition", c.disposition});
            // Replaces the plain answer that Release published at the same path, so it has to come
            // after that call.
            m_server.ServeFile(c.path, archive, shape);
        }
        auto manager = MakeManager();
        DownloadToAvailable(*manager);
        EventRecorder events(*manager);
        ASSERT_TRUE(manager->LaunchInstall(kKey, true, "", c.ownDestination ? destination.Str() : ""));
        EXPECT_EQ(manager->GetProduct(kKey).installer.destinationDirectory, c.ownDestination ? destination.Str() : "");
        // Unpacked completely: a success, whatever the server would say about versions now.
        ASSERT_TRUE(Poll(*manager, [&] { return events.Has("finished ABC-123 succeeded"); }));
        EXPECT_TRUE(events.Has("changed ABC-123 install complete"));
        // Beside the archive, a folder of its own named after it; the caller's folder as it is.
        const fs::path target = c.ownDestination ? destination.Path() : m_downloads / "Package";
        EXPECT_EQ(ReadFile(target / "Product" / "readme.txt"), "hello");
        EXPECT_EQ(ReadFile(target / "Product" / "bin" / "tool"), "tool");
        // Empties the downloads folder, so the next case cannot pass on files left by this one.
        fs::remove_all(m_downloads);
        fs::create_directories(m_downloads);
    }
}

// Without the flag a launch is refused while an installer is available, and the server is not
// asked. With the flag the verified file is given up and fetched again from the first byte.
TEST_F(ManagerStateMachine, RestartDiscardsAnAvailableInstallerAndDownloadsAgain) {
    Release("ABC-123", "2.0", "Setup.exe", Bytes(40000, 4));
    LogCapture capture({"update_manager"});
    auto manager = MakeManager();
    DownloadToAvailable(*manager);
    ASSERT_TRUE(fs::exists(m_downloads / "Setup.exe.confirm"));

    EXPECT_FALSE(manager->LaunchDownload(kKey, 0));
    EXPECT_TRUE(capture.Contains(" Attempt to launch download for ABC-123 (soft/ABC-123) but status is installer available"));
    EXPECT_EQ(DownloadRequests().size(), 1u);

    ASSERT_TRUE(manager->LaunchDownload(kKey, Manager::kRestartDownload));
    EXPECT_EQ(State(*manager, "ABC-123"), DownloadInProgress);
    // Checked without a poll in between: the confirm file is already gone when LaunchDownload
    // returns, so the old installer cannot be taken for a verified one during the new download.
    EXPECT_FALSE(fs::exists(m_downloads / "Setup.exe.confirm"));
    ASSERT_TRUE(Poll(*manager, [&] { return State(*manager, "ABC-123") == InstallerAvailable; }));
    const auto requests = DownloadRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].HasHeader("Range"));
}

TEST_F(ManagerStateMachine, RestartDiscardsFilesOfAnUpToDateProductToo) {
    const std::string body = Bytes(40000, 5);
    Release("ABC-123", "2.0", "Setup.exe", body);
    // What an earlier run of the updater left: the installer of an older release, confirmed.
    auto manager = MakeManager();
    // Describes the earlier download the way the manager would: same path, same record file,
    // version 1.0 and 13 bytes, the length of "old installer".
    const DownloadTarget older(m_downloads / "Setup.exe", manager->RecordPath(kKey), DownloadRelease{"1.0", 13, "", ""});
    // Writes the file together with the mark of ownership. An ordinary file here would count as
    // the user's, and the download would move to another name.
    WriteOwnFile(older, m_downloads / "Setup.exe", "old installer");
    WriteFile(m_downloads / "Setup.exe.confirm", "{\"size\": \"13\"}");

    LogCapture capture({"update_manager"});
    // The local version equals the published 2.0, so there is nothing to update although an
    // installer lies in the folder.
    manager->AddProduct(Soft("ABC-123", "2.0"));
    ASSERT_EQ(State(*manager, "ABC-123"), UpToDate);
    EXPECT_FALSE(manager->LaunchDownload(kKey, 0));
    EXPECT_TRUE(capture.Contains(" Attempt to launch download for ABC-123 (soft/ABC-123) but status is up-to-date"));
    EXPECT_TRUE(fs::exists(m_downloads / "Setup.exe.confirm"));

    ASSERT_TRUE(manager->LaunchDownload(kKey, Manager::kRestartDownload));
    EXPECT_FALSE(fs::exists(m_downloads / "Setup.exe.confirm"));
    ASSERT_TRUE(Poll(*manager, [&] { return State(*manager, "ABC-123") != DownloadInProgress; }));
    ASSERT_EQ(DownloadRequests().size(), 1u);
    EXPECT_FALSE(DownloadRequests()[0].HasHeader("Range"));
    // The new body stands at the old path, so the older installer was replaced and not kept beside
    // it.
    EXPECT_TRUE(ReadFile(m_downloads / "Setup.exe") == body);
}

TEST_F(ManagerStateMachine, FilesOfTheUsersAtTheInstallersNamesAreLeftAsTheyAre) {
    // A download that completes, one that fails its check and a restart, each beside the user's
    // own files at the installer's, the partial and the confirm name.
    const std::string body = Bytes(40000, 12);
    // Setup.exe and its partial file block the plain name, and the confirm file blocks "Setup
    // (1).exe". The first name that is free for all three files is therefore "Setup (2).exe".
    const std::map<std::string, std::string> users = {
        {"Setup.exe", "the user's Setup.exe"}, {"Setup.exe.part", "a browser's download"},
        {"Setup (1).exe.confirm", "notes"}};
    for (const bool goodChecksum : {true, false}) {
        SCOPED_TRACE(goodChecksum ? "checked" : "bad checksum");
        TempDir root;
        const fs::path downloads = root / "Downloads";
        fs::create_directories(downloads);
        // Each round gets a folder of its own, so names taken in the first one do not shift the
        // choice in the second.
        Platform::SetKnownFolderOverride(Platform::KnownFolder::Downloads, downloads.string());
        for (const auto& [name, text] : users) {
            WriteFile(downloads / name, text);
            // Set explicitly so that the comparison at the end does not depend on the umask of the
            // process.
            fs::permissions(downloads / name, fs::perms(0644));
        }
        Item item;
        if (!goodChecksum) item.checksum = Md5Of("other bytes");
        Release("ABC-123", "2.0", "Setup.exe", body, item);
        LogCapture capture({"update_manager"});
        auto manager = MakeManager();
        manager->AddProduct(Soft("ABC-123"));
        // The first free name for all three: the installer, the partial and the confirm file.
        EXPECT_EQ(manager->GetProduct(kKey).installer.installerPath, downloads / "Setup (2).exe");
        EXPECT_TRUE(capture.Contains((downloads / "Setup.exe").string() +
                                     " is not the updater's file; the download of ABC-123 goes to Setup (2).exe instead"))
            << capture.All();
        ASSERT_TRUE(manager->LaunchDownload(kKey, Manager::kRestartDownload));
        // Waits for the end of the download whatever it is, because the two rounds finish in
        // different states.
        ASSERT_TRUE(Poll(*manager, [&] { return State(*manager, "ABC-123") != DownloadInProgress; }, false));
        EXPECT_EQ(State(*manager, "ABC-123"), goodChecksum ? InstallerAvailable : DownloadError);
        if (goodChecksum) {
            EXPECT_TRUE(ReadFile(downloads / "Setup (2).exe") == body);
        }
        // Restarted, then tidied away as after an installation: only the updater's files go.
        ASSERT_TRUE(manager->LaunchDownload(kKey, Manager::kRestartDownload));
        ASSERT_TRUE(Poll(*manager, [&] { return State(*manager, "ABC-123") != DownloadInProgress; }, false));
        EXPECT_TRUE(manager->CancelDownload(kKey));
        for (const auto& [name, text] : users) {
            EXPECT_EQ(ReadFile(downloads / name), text) << name;
            EXPECT_EQ(fs::status(downloads / name).permissions(), fs::perms(0644)) << name;
        }
        std::set<std::string> left;
        for (fs::directory_iterator it(downloads), end; it != end; ++it) left.insert(it->path().filename().string());
        // The loop above has found each of the user's files, so an equal count means that there is
        // nothing else in the folder.
        EXPECT_EQ(left.size(), users.size()) << "nothing of the updater's stays";
    }
}

// Three folders with three outcomes: one missing level is created, two missing levels let the
// launch succeed and the download fail, and a name that cannot become a folder makes the launch
// itself return false.
TEST_F(ManagerStateMachine, DownloadFolderIsCreatedOneLevelDeepOnly) {
    const std::string body = Bytes(1000, 6);
    Release("ABC-123", "2.0", "Setup.exe", body);

    // Missing folder in an existing parent: created.
    const fs::path fresh = m_root.Path() / "Fresh";
    Platform::SetKnownFolderOverride(Platform::KnownFolder::Downloads, fresh.string());
    {
        auto manager = MakeManager();
        manager->AddProduct(Soft("ABC-123"));
        ASSERT_TRUE(manager->LaunchDownload(kKey, 0));
        ASSERT_TRUE(Poll(*manager, [&] { return State(*manager, "ABC-123") == InstallerAvailable; }));
        EXPECT_TRUE(ReadFile(fresh / "Setup.exe") == body);
    }

    // Two levels missing: nothing is created and the download fails.
    const fs::path deep = m_root.Path() / "Missing" / "Downloads";
    Platform::SetKnownFolderOverride(Platform::KnownFolder::Downloads, deep.string());
    {
        auto manager = MakeManager();
        manager->AddProduct(Soft("ABC-123"));
        // Accepted at this point; the missing folder only shows up in the task, so the error
        // arrives with a later poll.
        ASSERT_TRUE(manager->LaunchDownload(kKey, 0));
        ASSERT_TRUE(Poll(*manager, [&] { return State(*manager, "ABC-123") == DownloadError; }));
        EXPECT_FALSE(fs::exists(m_root.Path() / "Missing"));
    }

    // A folder that cannot be made (a dangling link holds its name): the action fails with the
    // quoted folder and the reason.
    const fs::path blocked = m_root.Path() / "Blocked \"&\" Downloads";
    // The target does not exist, so the folder looks missing, but the link occupies the name and a
    // folder cannot be created there.
    fs::create_symlink(m_root.Path() / "nowhere", blocked);
    Platform::SetKnownFolderOverride(Platform::KnownFolder::Downloads, blocked.string());
    {
        LogCapture capture;
        auto manager = MakeManager();
        manager->AddProduct(Soft("ABC-123"));
        EXPECT_FALSE(manager->LaunchDownload(kKey, 0));
        // Boost writes paths in quotes and puts an ampersand before each quote and each ampersand
        // inside them. The three characters of the folder's name, quote, ampersand and quote,
        // therefore turn into six.
        EXPECT_TRUE(capture.Contains("Can't create download dir '\"" + m_root.Path().string() +
                                     "/Blocked &\"&&&\" Downloads\"': "))
            << capture.All();
        // The launch failed before a download began, so the state is the one from before and the
        // user can try again.
        EXPECT_EQ(State(*manager, "ABC-123"), UpdateNeeded);
    }
}

// A download only counts as complete once its confirm file is written. Here all bytes arrive, yet
// the result is an error and no completion event is sent.
TEST_F(ManagerStateMachine, ConfirmFileThatCannotBeWrittenMakesADownloadError) {
    const std::string body = Bytes(60000, 7);
    Release("ABC-123", "2.0", "Setup.exe", body);
    std::atomic<bool> release{false};
    // Sends 40000 of the 60000 bytes and holds the rest, so the download is certain to be running
    // when the folder is put in its way.
    m_server.SetRawHandler("/dl/Setup.exe", SlowBody(body, 40000, &release));
    LogCapture capture;
    auto manager = MakeManager();
    EventRecorder events(*manager);
    manager->AddProduct(Soft("ABC-123"));
    ASSERT_TRUE(manager->LaunchDownload(kKey, Manager::kRestartDownload));
    // The first request is the product query and the second the download. Once the second has
    // arrived, the file names are settled and the obstacle cannot change them any more.
    ASSERT_TRUE(m_server.WaitForRequests(2, 10000));
    // A folder takes the confirm file's name once the download's names were chosen.
    fs::create_directories(m_downloads / "Setup.exe.confirm" / "inside");
    release = true;
    ASSERT_TRUE(Poll(*manager, [&] { return State(*manager, "ABC-123") != DownloadInProgress; }));
    EXPECT_EQ(State(*manager, "ABC-123"), DownloadError);
    EXPECT_TRUE(capture.Contains("Could not write confirm file " + (m_downloads / "Setup.exe.confirm").string()))
        << capture.All();
    EXPECT_FALSE(events.Has("complete ABC-123 100"));
    // The folder in the confirm file's place survives: only regular files are removed.
    EXPECT_FALSE(manager->CancelDownload(kKey));
    EXPECT_TRUE(fs::is_directory(m_downloads / "Setup.exe.confirm" / "inside"));
}

TEST_F(ManagerStateMachine, NewerInstallerOfferedDuringTheDownloadIsPickedUpWhenItCompletes) {
    const std::string first = Bytes(80000, 8);
    Release("ABC-123", "2.0", "Setup2.exe", first);
    std::atomic<bool> release{false};
    // Holds back the second half of the body, so the refresh below is sure to happen during the
    // download.
    m_server.SetRawHandler("/dl/Setup2.exe", SlowBody(first, 40000, &release));

    LogCapture capture({"update_manager"});
    auto manager = MakeManager();
    manager->AddProduct(Soft("ABC-123"));
    ASSERT_TRUE(manager->LaunchDownload(kKey, 0));
    ASSERT_TRUE(m_server.WaitForRequests(2, 10000));

    // The server now offers 3.0; the refresh keeps the running download's file.
    Release("ABC-123", "3.0", "Setup3.exe", Bytes(1000, 9));
    ASSERT_TRUE(manager->RefreshProduct(kKey));
    // Changing the path now would separate the record from the file that the task is still
    // writing.
    EXPECT_EQ(manager->GetProduct(kKey).installer.installerPath, m_downloads / "Setup2.exe");
    EXPECT_EQ(State(*manager, "ABC-123"), DownloadInProgress);

    release = true;
    // The same poll that sees the end of the download has to take up the new release, since no
    // further poll follows before the checks.
    ASSERT_TRUE(Poll(*manager, [&] { return State(*manager, "ABC-123") != DownloadInProgress; }));
    const Installer& installer = manager->GetProduct(kKey).installer;
    EXPECT_EQ(installer.installerPath, m_downloads / "Setup3.exe");
    EXPECT_EQ(installer.sourceUrl, m_server.Url("/dl/Setup3.exe"));
    // Not "installer available": the file that just arrived is 2.0, and nothing has been
    // downloaded for 3.0 yet.
    EXPECT_EQ(installer.state, UpdateNeeded);
    EXPECT_TRUE(capture.Contains("switch from download in progress to update needed")) << capture.All();
    // Shows that the older download really was completed and confirmed, so the state above does
    // not come from a download that was broken off.
    EXPECT_TRUE(fs::exists(m_downloads / "Setup2.exe.confirm"));
}

}  // namespace
}  // namespace Velmora::ManagerTest
