// The real `updater` binary without a window: no display (or --no-window), messages and progress
// on standard error, its own exit statuses, Ctrl-C, a real terminal (tmux), and outputs that fail.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "UpdaterRunFixture.h"
#include "common/TerminalText.h"
#include "support/TestCertificates.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"
#include "support/TestTls.h"
#include "support/Tinyproxy.h"
#include "support/UpdaterProcess.h"

namespace {

namespace fs = boost::filesystem;
using Velmora::TestSupport::FileText;
using Velmora::TestSupport::RangedAnswer;
using Velmora::TestSupport::Shell;
using Velmora::TestSupport::ShellQuote;
using Velmora::TestSupport::TestCertificates;
using Velmora::TestSupport::TestServer;
using Velmora::TestSupport::Tinyproxy;
using Velmora::TestSupport::UpdaterProcess;
using Velmora::TestSupport::WaitFor;

const int kRunTimeoutMs = 90000;
const std::vector<std::pair<std::string, std::string>> kNoDisplay = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
const char* const kSku = "ABC-123";

std::string ProgressLines() {
    std::string lines;
    for (int step = 10; step <= 100; step += 10) {
        const std::string figure = std::to_string(step);
        lines += "Progress: " + std::string(3 - figure.size(), ' ') + figure + " %\n";
    }
    return lines;
}

class UpdaterConsoleTest : public Velmora::TestSupport::UpdaterRunTest {
protected:
    std::string ResourcesPath() const { return std::string("/api/resources/soft/") + kSku + "/windows/latest"; }

    std::vector<std::string> Arguments(const TestServer& server, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> arguments = {"--server", server.BaseUrl(), "--product-sku", kSku};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.insert(arguments.end(), {"--", RELAUNCH_RECORDER, "relaunched"});
        return arguments;
    }

    // The updater's environment as a shell prefix (for runs through a shell or tmux).
    std::string ShellCommand(const TestServer& server) const {
        std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY";
        const std::vector<std::pair<std::string, std::string>> variables = {
            {"HOME", Home().string()},
            {"XDG_CONFIG_HOME", (Home() / ".config").string()},
            {"XDG_STATE_HOME", (Home() / ".local/state").string()},
            {"XDG_CACHE_HOME", (Home() / ".cache").string()},
            {"XDG_DATA_HOME", (Home() / ".local/share").string()},
            {"UPDATER_TEST_RECORD", Record().string()},
        };
        for (const auto& [name, value] : variables) command += " " + name + "=" + ShellQuote(value);
        command += " " + ShellQuote(UPDATER_BINARY);
        for (const std::string& argument : Arguments(server)) command += " " + ShellQuote(argument);
        return command;
    }

    bool Relaunched() const {
        return RecordedArguments() == std::vector<std::string>{RELAUNCH_RECORDER, "relaunched"};
    }
};

TEST_F(UpdaterConsoleTest, WithoutADisplayOrWindowTheUpdateRunsOnStandardErrorAndRelaunches) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> environment;
        std::vector<std::string> options;
        bool lifecycleLines;  // the log engine's own lines on standard output (debug level only)
    };
    const Case cases[] = {
        {"no display", kNoDisplay, {}, false},
        {"--no-window", {}, {"--no-window"}, false},
        {"debug level", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"UPDATER_LOG_LEVEL", "debug"}}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(Record());
        TestServer server;
        const std::string installer = MakeInstaller(0, 0, 400000);
        server.ServeFile(Publish(server, kSku, "2.1.0.7", installer), installer);

        auto process = Run(Arguments(server, c.options), c.environment);
        ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
        const std::string err = WithoutLog(process->Err());
        EXPECT_NE(err.find("Downloading latest version...\n" + ProgressLines() + "Install in progress...\n"),
                  std::string::npos)
            << err;
        EXPECT_EQ(process->Err().find("Updater window"), std::string::npos) << "no window:\n" << process->Err();
        if (c.lifecycleLines) {
            EXPECT_EQ(process->Out().rfind("#### Log engine initialization.\n", 0), 0u) << process->Out();
        } else {
            EXPECT_EQ(process->Out(), "") << "standard output is left to the user and to scripts";
        }
        EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
        EXPECT_TRUE(Relaunched()) << err;
        EXPECT_EQ(server.RequestsFor(ResourcesPath()).size(), 1u);
        EXPECT_FALSE(fs::exists(Downloads() / "ProductSetup.sh"));
        fs::remove(InstallerRuns());
    }
}

TEST_F(UpdaterConsoleTest, EightInterruptionsEachAfterProgressStillEndInstalled) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 600000);
    const std::string filePath = Publish(server, kSku, "2.1.0.7", installer);
    std::atomic<int> requests{0};
    server.SetHandler(filePath, [&](const TestServer::Request& request) {
        TestServer::Response response = RangedAnswer(installer, request);
        // Each of the first eight answers ends early, but past what the previous one reached.
        const int n = ++requests;
        if (n <= 8) {
            response.closeAfter = 60000;
            response.reset = n % 2 == 0;
        }
        return response;
    });

    auto process = Run(Arguments(server), kNoDisplay);
    ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
    EXPECT_EQ(requests.load(), 9) << process->Err();
    EXPECT_EQ(process->Err().find("Update failed."), std::string::npos) << process->Err();
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
    EXPECT_TRUE(Relaunched());
}

TEST_F(UpdaterConsoleTest, FailuresEndWithTheirOwnStatusesAndNoRelaunch) {
    {
        SCOPED_TRACE("the download fails: Update failed.");
        TestServer server;
        const std::string installer = MakeInstaller(0, 0, 20000);
        server.SetResponse(Publish(server, kSku, "2.1.0.7", installer), TestServer::Response::WithStatus(404));
        auto process = Run(Arguments(server), kNoDisplay);
        EXPECT_EQ(process->Wait(kRunTimeoutMs), 3) << process->Err();
        EXPECT_NE(WithoutLog(process->Err()).find("Downloading latest version...\nUpdate failed.\n"),
                  std::string::npos)
            << process->Err();
        fs::remove_all(Downloads());
    }
    {
        SCOPED_TRACE("the installer fails: Install failed., and where the installer is");
        TestServer server;
        const std::string installer = MakeInstaller(3, 0, 20000);
        server.ServeFile(Publish(server, kSku, "2.1.0.7", installer), installer);
        auto process = Run(Arguments(server), kNoDisplay);
        EXPECT_EQ(process->Wait(kRunTimeoutMs), 4) << process->Err();
        const fs::path path = Downloads() / "ProductSetup.sh";
        EXPECT_NE(WithoutLog(process->Err()).find("Install in progress...\nInstall failed.\nThe installer is " + path.string() +
                                      " - run it to finish the update.\n"),
                  std::string::npos)
            << process->Err();
        EXPECT_TRUE(fs::exists(path)) << "kept for the user to run";
        EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
    }
    EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(UpdaterConsoleTest, NamesFromOutsideArePrintedEscaped) {
    // A Downloads folder whose name holds ESC, a C1 CSI and a right-to-left override, and a
    // permalink whose file name holds them too: the line that names the installer shows every
    // one of them escaped (the server's name made safe as the file's name), never raw.
    const std::string hostile = "Dl\x1b]0;pwned\x07\xc2\x9b" "2J\xe2\x80\xaegnp.exe";
    const fs::path downloads = Home() / hostile;
    Velmora::TestSupport::WriteFile(Home() / ".config" / "user-dirs.dirs",
                                    "XDG_DOWNLOAD_DIR=\"$HOME/" + hostile + "\"\n");
    TestServer server;
    const std::string installer = MakeInstaller(3, 0, 20000);
    Publish(server, kSku, "2.1.0.7", installer, "\x1b[2J\xc2\x9b" "31m\xe2\x80\xaehs.sh");
    // The request target as the client writes the permalink's path.
    server.ServeFile("/files/ABC-123/2.1.0.7/%1B[2J%C2%9B31m%E2%80%AEhs.sh", installer);
    auto process = Run(Arguments(server), kNoDisplay);
    EXPECT_EQ(process->Wait(kRunTimeoutMs), 4) << process->Err();
    const std::string err = process->Err();
    const std::string shown = Home().string() + "/Dl\\x1b]0;pwned\\x07\\u009b2J\\u202egnp.exe/_[2J_31m_hs.sh";
    EXPECT_NE(WithoutLog(err).find("The installer is " + shown + " - run it to finish the update.\n"), std::string::npos)
        << err;
    EXPECT_TRUE(fs::exists(downloads / "_[2J_31m_hs.sh"));
    for (const std::string raw : {"\x1b", "\x07", "\xc2\x9b", "\xe2\x80\xae", "\x9b"}) {
        EXPECT_EQ(err.find(raw), std::string::npos) << "raw on standard error: " << Velmora::EscapeControls(raw);
    }
}

TEST_F(UpdaterConsoleTest, TerminalShowsOneRedrawnBarAndCtrlCPausesForTheNextRunToResume) {
    TestServer server;
    const std::size_t size = 400000;
    const std::size_t cut = 200000;
    const std::string installer = MakeInstaller(0, 0, size);
    const std::string filePath = Publish(server, kSku, "2.1.0.7", installer);
    std::atomic<int> requests{0};
    server.SetHandler(filePath, [&](const TestServer::Request& request) {
        TestServer::Response response = RangedAnswer(installer, request);
        if (++requests == 1) {
            response.stallAfter = cut;  // half, then silence until Ctrl-C has been pressed
            response.stallMs = 8000;
        }
        return response;
    });

    const std::string socket = "updater-console-" + std::to_string(::getpid());
    const std::string tmux = "tmux -L " + ShellQuote(socket) + " ";
    const std::string inner = ShellCommand(server) + "; echo EXIT=$?; sleep 60";
    int status = -1;
    Shell(tmux + "new-session -d -x 100 -y 20 -s console " + ShellQuote(inner) + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    // The figure on the bar line ("[###---]  49 %"), -1 while there is none.
    std::string pane;
    const auto shownPercent = [&pane]() -> int {
        std::size_t bar = pane.find("\n[#");
        if (bar == std::string::npos) bar = pane.find("\n[-");
        const std::size_t close = pane.find("] ", bar == std::string::npos ? 0 : bar);
        const std::size_t percent = pane.find(" %", close == std::string::npos ? 0 : close);
        if (bar == std::string::npos || close == std::string::npos || percent == std::string::npos) return -1;
        return std::stoi(pane.substr(close + 2, percent - close - 2));
    };
    const bool stalled = WaitFor(
        [&] {
            pane = Shell(tmux + "capture-pane -p -t console");
            return shownPercent() >= 45;
        },
        30000, 100);
    ASSERT_TRUE(stalled) << pane;
    EXPECT_EQ(shownPercent(), static_cast<int>(100 * cut / installer.size())) << pane;
    // One line, drawn over and over: no second line with a bar.
    EXPECT_NE(pane.find("Downloading latest version...\n["), std::string::npos) << pane;
    EXPECT_EQ(pane.find("%", pane.find("%") + 1), std::string::npos) << pane;

    Shell(tmux + "send-keys -t console C-c");
    const bool ended = WaitFor(
        [&] {
            pane = Shell(tmux + "capture-pane -p -t console");
            return pane.find("EXIT=") != std::string::npos;
        },
        30000, 100);
    Shell(tmux + "kill-server 2>/dev/null");
    ASSERT_TRUE(ended) << pane;
    EXPECT_NE(pane.find("Update stopped."), std::string::npos) << pane;
    EXPECT_NE(pane.find("EXIT=130"), std::string::npos) << pane;
    EXPECT_FALSE(fs::exists(Record()));
    ASSERT_TRUE(fs::exists(Downloads() / "ProductSetup.sh.part")) << "the partial file stays";

    // The next run continues the partial file instead of starting over.
    auto process = Run(Arguments(server), kNoDisplay);
    ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
    const auto fileRequests = server.RequestsFor(filePath);
    ASSERT_EQ(fileRequests.size(), 2u);
    const std::string range = fileRequests[1].Header("Range");
    ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
    EXPECT_GT(std::stoll(range.substr(6)), 0) << range;
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
    EXPECT_TRUE(Relaunched());
}

TEST_F(UpdaterConsoleTest, TerminationSignalAlsoStopsWithStatus130) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 400000);
    const std::string filePath = Publish(server, kSku, "2.1.0.7", installer);
    server.SetHandler(filePath, [&](const TestServer::Request& request) {
        TestServer::Response response = RangedAnswer(installer, request);
        response.stallAfter = 100000;
        response.stallMs = 3000;
        return response;
    });
    auto process = Run(Arguments(server), kNoDisplay);
    ASSERT_TRUE(WaitFor([&] { return process->Err().find("Progress:  20 %") != std::string::npos; }, 30000))
        << process->Err();
    process->Kill(SIGTERM);
    EXPECT_EQ(process->Wait(kRunTimeoutMs), 130) << process->Err();
    EXPECT_FALSE(process->Signalled());
    EXPECT_NE(process->Err().find("Update stopped."), std::string::npos) << process->Err();
    EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(UpdaterConsoleTest, StandardErrorThatIsClosedFullOrBrokenDoesNotStopTheUpdate) {
    const char* const redirections[] = {"2>&-", "2>/dev/full", "2> >(exec true)"};
    for (const char* redirection : redirections) {
        SCOPED_TRACE(redirection);
        fs::remove(Record());
        TestServer server;
        const std::string installer = MakeInstaller(0, 0, 200000);
        server.ServeFile(Publish(server, kSku, "2.1.0.7", installer), installer);
        int status = -1;
        Shell("bash -c " + ShellQuote(ShellCommand(server) + " " + redirection) + " </dev/null",
              &status);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(Relaunched());
        EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
        fs::remove(InstallerRuns());
    }
}

}  // namespace

// A whole update through a real proxy, as a user behind one runs it: plain requests in absolute
// form, HTTPS through a tunnel whose certificate is checked against the server, with and without
// the proxy's password.
TEST_F(UpdaterConsoleTest, UpdatesThroughAProxyOverHttpAndHttps) {
    if (Tinyproxy::Binary().empty()) GTEST_SKIP() << "tinyproxy is not installed";
    struct Case {
        const char* what;
        bool https;
        bool password;
    };
    const Case cases[] = {
        {"http", false, false},
        {"http, proxy password", false, true},
        {"https", true, false},
        {"https, proxy password", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(Record());
        TestServer server = c.https ? TestServer(Velmora::TestSupport::HttpsServerOptions(TestCertificates::Get().Server()))
                                    : TestServer();
        const std::string installer = MakeInstaller(0, 0, 300000);
        server.ServeFile(Publish(server, kSku, "2.1.0.7", installer), installer);
        Tinyproxy proxy({server.Port()}, c.password ? "user" : "", c.password ? "s3cret" : "");
        const std::string proxyUrl =
            c.password ? "http://user:s3cret@127.0.0.1:" + std::to_string(proxy.Port()) : proxy.Url();

        auto process = Run(Arguments(server, {"--no-window"}),
                           {{c.https ? "https_proxy" : "http_proxy", proxyUrl},
                            {"SSL_CERT_FILE", TestCertificates::Get().CaCertFile()},
                            {"no_proxy", ""}});
        ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err() << proxy.Log();
        EXPECT_TRUE(Relaunched()) << process->Err();
        EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
        // The proxy's own log shows the requests went through it.
        std::string lines;
        for (const std::string& line : proxy.RequestLines()) lines += line + "\n";
        const std::string host = "127.0.0.1:" + std::to_string(server.Port());
        if (c.https) {
            EXPECT_NE(lines.find("CONNECT " + host), std::string::npos) << lines;
        } else {
            EXPECT_NE(lines.find("GET http://" + host + ResourcesPath()), std::string::npos) << lines;
            EXPECT_NE(lines.find("GET http://" + host + "/"), std::string::npos) << lines;
        }
        EXPECT_EQ(process->Err().find("s3cr"), std::string::npos) << "the proxy's password was logged";
        fs::remove(InstallerRuns());
    }
}
