// Two updaters of one product at once, the real binary twice: the first downloads from a server
// that holds the body half-way (chunked, as a live partial file is most exposed), the second is
// started meanwhile. One download, one installation, the bytes that ran hash to the release, the
// second ends with its own line and status (in the console, or in a window of its own that shows
// the line with "Quit" and closes itself once the first has ended) having asked nothing and
// touched nothing, and nothing of the updater's stays in Downloads. Updaters of two products run
// side by side.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "UpdaterRunFixture.h"
#include "support/TestBytes.h"
#include "support/TestDisplay.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"
#include "support/UpdaterProcess.h"

namespace {

namespace fs = boost::filesystem;
using Velmora::TestSupport::FileText;
using Velmora::TestSupport::Sha256Of;
using Velmora::TestSupport::Shell;
using Velmora::TestSupport::ShellQuote;
using Velmora::TestSupport::TestServer;
using Velmora::TestSupport::UpdaterProcess;
using Velmora::TestSupport::WaitFor;
using Velmora::TestSupport::WaitForWindow;

const int kRunTimeoutMs = 90000;
const char* const kSku = "ABC-123";

class TwoUpdatersTest : public Velmora::TestSupport::UpdaterRunTest {
protected:
    std::vector<std::string> Arguments(const TestServer& server, const std::string& sku = kSku) const {
        return {"--server", server.BaseUrl(), "--product-sku", sku, "--", RELAUNCH_RECORDER, "relaunched"};
    }

    // An installer that notes its run, then the SHA-256 of the bytes it ran (read at its end,
    // through the name its interpreter was given), padded past one read of the shell.
    std::string Installer(const std::string& name) const {
        const std::string runs = ShellQuote(InstallerRuns().string());
        std::string script = "#!/bin/sh\necho 'run: " + name + "' >> " + runs + "\n" +
                             "echo \"ran: " + name + " $(sha256sum < \"$0\" | cut -c1-64)\" >> " + runs + "\nexit 0\n";
        while (script.size() < 300000) script += "# padding " + std::string(70, 'x') + "\n";
        return script;
    }

    // Serves `body` at `path` in chunks, holding it after the first half until `release` is set:
    // meanwhile a trickle of 512 bytes every half second keeps the transfer alive (a silent one
    // would be cut by the updater's socket time-out and resumed).
    static void ServeHeld(TestServer& server, const std::string& path, const std::string& body,
                          std::shared_ptr<std::atomic<bool>> release, std::shared_ptr<std::atomic<bool>> held) {
        server.SetRawHandler(path, [body, release, held](const TestServer::Request&, TestServer::Connection& conn) {
            const auto chunk = [](const std::string& bytes) {
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
                return size + bytes + "\r\n";
            };
            std::size_t sent = body.size() / 2;
            if (!conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(body.substr(0, sent)))) return;
            *held = true;
            while (!*release) {
                if (sent + 512 < body.size()) {
                    if (!conn.Write(chunk(body.substr(sent, 512)))) return;
                    sent += 512;
                }
                if (!conn.Sleep(500)) return;
            }
            conn.Write(chunk(body.substr(sent)) + "0\r\n\r\n");
        });
    }

    std::vector<std::string> RunLines() const { return Split(FileText(InstallerRuns()), '\n'); }

    // What the user sees on the window's panel: light grey where the bar would be, "Quit" drawn
    // in the middle.
    static bool ShowsLineAndQuitOnly(const fs::path& shot) {
        const auto deviation = [&](int x, int y, int w, int h) {
            const std::string text = Shell("convert " + ShellQuote(shot.string()) + " -crop " + std::to_string(w) + "x" +
                                           std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y) +
                                           " +repage -colorspace Gray -format '%[fx:standard_deviation]' info:");
            return text.empty() ? -1.0 : std::stod(text);
        };
        return deviation(0, 0, 300, 45) > 0.01 && deviation(95, 51, 110, 24) > 0.01 && deviation(10, 45, 80, 5) == 0.0 &&
               deviation(210, 45, 80, 5) == 0.0;
    }
};

TEST_F(TwoUpdatersTest, ASecondUpdaterOfTheProductTouchesNothingAndEndsWithItsLine) {
    enum class Second { Console, WindowClosesItself, WindowQuit };
    for (const Second second : {Second::Console, Second::WindowClosesItself, Second::WindowQuit}) {
        const bool window = second != Second::Console;
        SCOPED_TRACE(second == Second::Console ? "console" : second == Second::WindowQuit ? "window, Quit" : "window");
        if (window && !Velmora::TestSupport::HasDisplay()) {
            std::cout << "[  SKIPPED ] the second updater's window needs an X display\n";
            continue;
        }
        fs::remove(Record());
        fs::remove(InstallerRuns());
        ForgetInstalledVersion();
        TestServer server;
        const std::string installer = Installer("ABC");
        const std::string filePath = Publish(server, kSku, "2.1.0.7", installer);
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto held = std::make_shared<std::atomic<bool>>(false);
        ServeHeld(server, filePath, installer, release, held);

        auto first = Run(Arguments(server), NoDisplay(), Home() / "first.txt");
        ASSERT_TRUE(WaitFor([&] { return held->load(); }, 30000)) << first->Err();
        const std::size_t requestsBefore = server.RequestCount();
        auto secondRun = std::make_unique<UpdaterProcess>(
            UPDATER_BINARY, Home(), Home() / "second-out.txt", Home() / "second.txt", Record(), Arguments(server),
            window ? std::vector<std::pair<std::string, std::string>>{} : NoDisplay());
        ASSERT_TRUE(secondRun->Started());

        if (second == Second::Console) {
            ASSERT_EQ(secondRun->Wait(kRunTimeoutMs), 7) << secondRun->Err();
            EXPECT_EQ(WithoutLog(secondRun->Err()), "An update of ABC-123 is already running\n");
            EXPECT_EQ(secondRun->Out(), "");
            // The check mode changes nothing an update writes: it answers at once, lock or not.
            std::vector<std::string> check = Arguments(server);
            check.insert(check.begin() + 4, "--check");
            auto checking = std::make_unique<UpdaterProcess>(UPDATER_BINARY, Home(), Home() / "check-out.txt",
                                                             Home() / "check.txt", Record(), check, NoDisplay());
            ASSERT_EQ(checking->Wait(kRunTimeoutMs), 0) << checking->Err();
            EXPECT_NE(checking->Out().find("\"update\": true"), std::string::npos) << checking->Out();
            EXPECT_TRUE(first->Running());
        } else {
            const std::string shown = WaitForWindow(secondRun->Pid());
            ASSERT_FALSE(shown.empty()) << secondRun->Err();
            EXPECT_TRUE(WaitFor([&] { return ShowsLineAndQuitOnly(Screenshot(shown, "second-updater.png")); }, 10000, 100))
                << "the line and \"Quit\" alone, no progress bar";
            EXPECT_EQ(secondRun->Err().find("Updater window message"), std::string::npos) << "a second progress view";
            EXPECT_TRUE(secondRun->Running()) << "the window waits for the user or the first update's end";
            if (second == Second::WindowQuit) {
                // Clicked again until it ends: a click before the window takes input is lost.
                EXPECT_TRUE(WaitFor(
                    [&] {
                        Shell("xdotool mousemove --window " + shown + " 150 63 click 1");
                        return !secondRun->Running();
                    },
                    30000, 1000))
                    << "\"Quit\" did not end the second updater";
                ASSERT_EQ(secondRun->Wait(kRunTimeoutMs), 7) << secondRun->Err();
                EXPECT_TRUE(first->Running()) << "the first update goes on";
            }
            EXPECT_NE(WithoutLog(secondRun->Err()).find("An update of ABC-123 is already running\n"), std::string::npos)
                << secondRun->Err();
        }
        EXPECT_EQ(server.RequestCount(), requestsBefore + (second == Second::Console ? 1 : 0))
            << "the second updater asked the server";
        EXPECT_EQ(RunLines().size(), 0u) << "an installer ran before the download ended";

        *release = true;
        ASSERT_EQ(first->Wait(kRunTimeoutMs), 0) << first->Err();
        if (second == Second::WindowClosesItself) {
            ASSERT_EQ(secondRun->Wait(kRunTimeoutMs), 7) << "the window did not close once the first update ended:\n"
                                                         << secondRun->Err();
        }
        EXPECT_EQ(server.RequestsFor(filePath).size(), 1u) << "one download";
        EXPECT_EQ(RunLines(), (std::vector<std::string>{"run: ABC", "ran: ABC " + Sha256Of(installer)}))
            << "one installation, of the release's bytes";
        EXPECT_EQ(RecordedArguments(), (std::vector<std::string>{RELAUNCH_RECORDER, "relaunched"}));
        std::vector<std::string> left;
        for (fs::directory_iterator it(Downloads()), end; it != end; ++it) left.push_back(it->path().filename().string());
        EXPECT_TRUE(left.empty()) << "left in Downloads: " << left.front();
    }
}

// A lock that cannot be taken (its folder planted as a link to another folder) ends the update
// before anything starts: status 1, the reason in the log, no request, nothing made through the
// link.
TEST_F(TwoUpdatersTest, AnUpdateWhoseLockCannotBeTakenDoesNotStart) {
    TestServer server;
    const std::string installer = Installer("ABC");
    server.ServeFile(Publish(server, kSku, "2.1.0.7", installer), installer);
    const fs::path elsewhere = Home() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(Home() / ".local/state/updater");
    fs::create_directory_symlink(elsewhere, Home() / ".local/state/updater/locks");

    auto process = Run(Arguments(server), NoDisplay());
    ASSERT_EQ(process->Wait(kRunTimeoutMs), 1) << process->Err();
    EXPECT_NE(process->Err().find("Cannot make sure that only one update of ABC-123 runs: " +
                                  (Home() / ".local/state/updater/locks").string() + " is not a folder"),
              std::string::npos)
        << process->Err();
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(Downloads()));
}

TEST_F(TwoUpdatersTest, UpdatersOfTwoProductsRunSideBySide) {
    TestServer server;
    const std::string first = Installer("ABC");
    const std::string other = Installer("XYZ");
    const std::string firstPath = Publish(server, kSku, "2.1.0.7", first, "ProductSetup.sh");
    const std::string otherPath = Publish(server, "XYZ-9", "3.0", other, "OtherSetup.sh");
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<std::atomic<bool>>(false);
    ServeHeld(server, firstPath, first, release, held);
    server.ServeFile(otherPath, other);

    auto abc = Run(Arguments(server), NoDisplay(), Home() / "abc.txt");
    ASSERT_TRUE(WaitFor([&] { return held->load(); }, 30000)) << abc->Err();
    auto xyz = std::make_unique<UpdaterProcess>(UPDATER_BINARY, Home(), Home() / "xyz-out.txt", Home() / "xyz.txt",
                                                Record(), Arguments(server, "XYZ-9"), NoDisplay());
    ASSERT_EQ(xyz->Wait(kRunTimeoutMs), 0) << xyz->Err();
    EXPECT_TRUE(abc->Running());
    EXPECT_EQ(RunLines(), (std::vector<std::string>{"run: XYZ", "ran: XYZ " + Sha256Of(other)}));
    *release = true;
    ASSERT_EQ(abc->Wait(kRunTimeoutMs), 0) << abc->Err();
    EXPECT_EQ(RunLines().size(), 4u);
}

}  // namespace
