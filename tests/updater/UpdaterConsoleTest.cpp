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
#include "support/SilentDisplay.h"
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
using Velmora::TestSupport::SilentDisplay;
using Velmora::TestSupport::TestCertificates;
using Velmora::TestSupport::TestServer;
using Velmora::TestSupport::Tinyproxy;
using Velmora::TestSupport::UpdaterProcess;
using Velmora::TestSupport::WaitFor;

const int kRunTimeoutMs = 90000;
const char* const kSku = "ABC-123";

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
        {"no display", NoDisplay(), {}, false},
        {"--no-window", {}, {"--no-window"}, false},
        {"debug level", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"UPDATER_LOG_LEVEL", "debug"}}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(Record());
        ForgetInstalledVersion();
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

// The display is probed and the window made while the resources request is under way, not
// before it: the request leaves even while the display keeps the updater waiting (an X server
// that takes the connection and does not answer). The same update, request and download
// included, then ends in the console: at once when that display goes, after 5 s when it stays
// silent (a hung X server is never waited for for ever).
TEST_F(UpdaterConsoleTest, ASilentDisplayHoldsNeitherTheRequestNorTheUpdate) {
    for (const bool displayGoes : {true, false}) {
        SCOPED_TRACE(displayGoes ? "the display goes" : "the display stays silent");
        fs::remove(Record());
        ForgetInstalledVersion();
        TestServer server;
        const std::string installer = MakeInstaller(0, 0, 400000);
        const std::string filePath = Publish(server, kSku, "2.1.0.7", installer);
        server.ServeFile(filePath, installer);
        SilentDisplay display;

        auto process = Run(Arguments(server), {{"DISPLAY", display.Name()}, {"WAYLAND_DISPLAY", ""}});
        EXPECT_TRUE(WaitFor([&] { return !server.RequestsFor(ResourcesPath()).empty(); }, 30000, 10))
            << "no resources request while the display was silent:\n" << process->Err();
        EXPECT_TRUE(process->Running()) << "the display keeps the updater from choosing its front end";
        if (displayGoes) display.Close();

        ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
        EXPECT_NE(WithoutLog(process->Err()).find("Downloading latest version...\n" + ProgressLines() +
                                                  "Install in progress...\n"),
                  std::string::npos)
            << process->Err();
        const bool warned = process->Err().find("The display " + display.Name() +
                                                " has not answered in 5 s: the update goes on without a window") !=
                            std::string::npos;
        EXPECT_EQ(warned, !displayGoes) << process->Err();
        EXPECT_EQ(server.RequestsFor(ResourcesPath()).size(), 1u) << "the update started once";
        EXPECT_EQ(FileRequests(server, filePath), 1u);
        EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
        EXPECT_TRUE(Relaunched()) << process->Err();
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

    auto process = Run(Arguments(server), NoDisplay());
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
        auto process = Run(Arguments(server), NoDisplay());
        EXPECT_EQ(process->Wait(kRunTimeoutMs), 3) << process->Err();
        EXPECT_NE(WithoutLog(process->Err())
                      .find("Downloading latest version...\nUpdate failed.\nThe server answered with an error.\n"),
                  std::string::npos)
            << process->Err();
        fs::remove_all(Downloads());
    }
    {
        SCOPED_TRACE("the installer fails: Install failed., and where the installer is");
        TestServer server;
        const std::string installer = MakeInstaller(3, 0, 20000);
        server.ServeFile(Publish(server, kSku, "2.1.0.7", installer), installer);
        auto process = Run(Arguments(server), NoDisplay());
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
    auto process = Run(Arguments(server), NoDisplay());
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
    auto process = Run(Arguments(server), NoDisplay());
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
    auto process = Run(Arguments(server), NoDisplay());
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
        ForgetInstalledVersion();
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

TEST_F(UpdaterConsoleTest, HelpVersionAndUsageErrorsAreAnsweredAtOnceOnTheirOwnStreams) {
    TestServer server;  // no product is known: a command line that starts an update ends with 1
    const std::string url = server.BaseUrl();
    const std::string r = "/api/resources/soft/";
    const std::string tryHelp = "Try 'updater --help' for more information.\n";
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;                     // exact when no update starts
        std::vector<std::string> requested;  // resources paths asked for
    };
    const Case cases[] = {
        {"--help", {"--help"}, 0, UsageText(), "", {}},
        {"-h among other options", {"--server", url, "--product-sku", "A", "-h"}, 0, UsageText(), "", {}},
        {"--help wins over a usage error", {"--bogus", "--help", "stray"}, 0, UsageText(), "", {}},
        {"--version", {"--version", "--product-sku", "A"}, 0, "updater " UPDATER_VERSION "\n", "", {}},
        {"unknown option", {"--server", url, "--product-sku", "A", "--bogus"}, 2, "",
         "updater: unknown option '--bogus'\n" + tryHelp, {}},
        {"option names match case", {"--server", url, "--Product-Sku", "A"}, 2, "",
         "updater: unknown option '--Product-Sku'\n" + tryHelp, {}},
        {"a near miss of an option", {"--help=all"}, 2, "", "updater: unknown option '--help=all'\n" + tryHelp, {}},
        {"only the first is named", {"-x", "-y"}, 2, "", "updater: unknown option '-x'\n" + tryHelp, {}},
        {"control characters are shown escaped", {"-x\x1b[2J\n\xe2\x80\xae"}, 2, "",
         "updater: unknown option '-x\\x1b[2J\\n\\u202e'\n" + tryHelp, {}},
        {"no arguments", {}, 1, UsageText(), "updater: --product-sku is missing or empty.\n", {}},
        {"missing SKU", {"--server", url}, 1, UsageText(), "updater: --product-sku is missing or empty.\n", {}},
        {"empty SKU", {"--product-sku", ""}, 1, UsageText(), "updater: --product-sku is missing or empty.\n", {}},
        {"--help as the SKU", {"--server", url, "--product-sku", "--help"}, 1, "", "", {r + "--help/windows/latest"}},
        {"--help after --", {"--server", url, "--product-sku", "A", "--", "--help", "--bogus"}, 1, "", "",
         {r + "A/windows/latest"}},
        {"arguments that are no option are ignored", {"stray", "", "-", "--server", url, "--product-sku", "A"}, 1, "",
         "", {r + "A/windows/latest"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.ClearRequests();
        fs::remove_all(Home() / ".local");
        // At the debug level the log engine's own lines would show on standard output, if it ran.
        auto process = Run(c.arguments, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"UPDATER_LOG_LEVEL", "debug"}});
        ASSERT_EQ(process->Wait(kRunTimeoutMs), c.status) << process->Err();
        std::vector<std::string> requested;
        for (const auto& request : server.Requests()) requested.push_back(request.target);
        EXPECT_EQ(requested, c.requested);
        if (!c.requested.empty()) {
            EXPECT_EQ(process->Out().find("Usage:"), std::string::npos) << process->Out();
            continue;
        }
        EXPECT_EQ(process->Out(), c.out);
        EXPECT_EQ(process->Err(), c.err);
        EXPECT_FALSE(fs::exists(Home() / ".local/state/updater")) << "no log file for an answer without update";
    }
}

// The console's texts in the user's language, by the standard rules: LANGUAGE (with a locale
// other than C), LC_ALL, LANG; English without a catalog; in a locale whose character set is
// not UTF-8, the translation in that set, or English when it has characters the set lacks.
TEST_F(UpdaterConsoleTest, MessagesFollowTheUsersLanguage) {
    // German locales of the test's own, in UTF-8 and in Latin-1 (no root needed): LOCPATH points
    // the C library at them.
    const fs::path locales = m_dir / "locales";
    fs::create_directories(locales);
    for (const std::string charset : {"UTF-8", "ISO-8859-1"}) {
        const fs::path locale = locales / ("de_DE." + charset);
        const std::string made =
            Shell("localedef -i de_DE -f " + charset + " " + ShellQuote(locale.string()) + " 2>&1");
        ASSERT_TRUE(fs::exists(locale)) << "localedef (package locales) could not make " << locale << ": " << made;
    }
    const std::pair<std::string, std::string> locpath = {"LOCPATH", locales.string()};

    struct Texts {
        std::string downloading, progress, installing, installFailed, installerIs, runIt;
    };
    const Texts english = {"Downloading latest version...", "Progress:", "Install in progress...", "Install failed.",
                           "The installer is ", " - run it to finish the update."};
    const Texts german = {"Neueste Version wird heruntergeladen...", "Fortschritt:", u8"Installation l\u00e4uft...",
                          "Installation fehlgeschlagen.", "Das Installationsprogramm ist ",
                          u8" - starten Sie es, um die Aktualisierung abzuschlie\u00dfen."};
    const Texts germanLatin1 = {german.downloading, german.progress, "Installation l\xe4uft...",
                                german.installFailed, german.installerIs,
                                " - starten Sie es, um die Aktualisierung abzuschlie\xdf" "en."};
    const Texts japanese = {u8"\u6700\u65b0\u30d0\u30fc\u30b8\u30e7\u30f3\u3092\u30c0\u30a6\u30f3\u30ed\u30fc\u30c9"
                            u8"\u3057\u3066\u3044\u307e\u3059\u2026",
                            u8"\u9032\u884c\u72b6\u6cc1:",
                            u8"\u30a4\u30f3\u30b9\u30c8\u30fc\u30eb\u3057\u3066\u3044\u307e\u3059\u2026",
                            u8"\u30a4\u30f3\u30b9\u30c8\u30fc\u30eb\u306b\u5931\u6557\u3057\u307e\u3057\u305f\u3002",
                            u8"\u30a4\u30f3\u30b9\u30c8\u30fc\u30e9\u30fc\u306f ",
                            u8" \u3067\u3059\u3002\u5b9f\u884c\u3057\u3066\u30a2\u30c3\u30d7\u30c7\u30fc\u30c8"
                            u8"\u3092\u5b8c\u4e86\u3057\u3066\u304f\u3060\u3055\u3044\u3002"};
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> environment;
        const Texts& texts;
    };
    const Case cases[] = {
        {"LANGUAGE=de", {{"LANGUAGE", "de"}}, german},
        {"LANGUAGE=ja", {{"LANGUAGE", "ja"}}, japanese},
        {"an unknown language", {{"LANGUAGE", "xx"}}, english},
        {"LANGUAGE lists fallbacks", {{"LANGUAGE", "xx:sv:ja:de"}}, japanese},
        {"LANG names the language", {locpath, {"LANG", "de_DE.UTF-8"}}, german},
        {"LANGUAGE before LC_ALL", {locpath, {"LC_ALL", "de_DE.UTF-8"}, {"LANGUAGE", "ja"}}, japanese},
        {"LANGUAGE without a locale (C) counts for nothing", {{"LANGUAGE", "de"}, {"LANG", "C"}}, english},
        {"German in a Latin-1 locale", {locpath, {"LC_ALL", "de_DE.ISO-8859-1"}}, germanLatin1},
        {"Japanese in a Latin-1 locale", {locpath, {"LC_ALL", "de_DE.ISO-8859-1"}, {"LANGUAGE", "ja"}}, english},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Downloads());
        fs::remove(InstallerRuns());
        TestServer server;
        const std::string installer = MakeInstaller(3, 0, 400000);  // the installation fails
        server.ServeFile(Publish(server, kSku, "2.1.0.7", installer), installer);
        std::vector<std::pair<std::string, std::string>> environment = NoDisplay();
        environment.insert(environment.end(), c.environment.begin(), c.environment.end());

        auto process = Run(Arguments(server), environment);
        ASSERT_EQ(process->Wait(kRunTimeoutMs), 4) << process->Err();
        const Texts& t = c.texts;
        const std::string installerPath = (Downloads() / "ProductSetup.sh").string();
        const std::string expected = t.downloading + "\n" + ProgressLines(t.progress) + t.installing + "\n" +
                                     t.installFailed + "\n" + t.installerIs + installerPath + t.runIt + "\n";
        EXPECT_EQ(WithoutLog(process->Err()), expected);
        EXPECT_EQ(process->Out(), "");
    }
}

// The catalogs are looked for beside the binary (../share/locale from its folder); a binary
// without them speaks English, and says nothing about it.
TEST_F(UpdaterConsoleTest, WithoutItsCatalogsTheUpdaterSpeaksEnglishSilently) {
    const fs::path binary = m_dir / "elsewhere/bin/updater";
    fs::create_directories(binary.parent_path());
    boost::system::error_code ec;
    fs::create_hard_link(UPDATER_BINARY, binary, ec);
    if (ec) fs::copy_file(UPDATER_BINARY, binary);
    ASSERT_FALSE(fs::exists(m_dir / "elsewhere/share/locale"));

    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"}, {"--bogus"}}) {
        UpdaterProcess process(binary.string(), Home(), m_dir / "out.txt", m_dir / "err.txt", Record(), arguments,
                               {{"LANGUAGE", "de"}, {"DISPLAY", ""}});
        ASSERT_TRUE(process.Started());
        if (arguments.front() == "--help") {
            EXPECT_EQ(process.Wait(kRunTimeoutMs), 0);
            EXPECT_EQ(process.Out(), UsageText());
            EXPECT_EQ(process.Err(), "");
        } else {
            EXPECT_EQ(process.Wait(kRunTimeoutMs), 2);
            EXPECT_EQ(process.Err(), "updater: unknown option '--bogus'\nTry 'updater --help' for more information.\n");
        }
    }
    // The same binary where the build put it speaks German.
    auto process = Run({"--help"}, {{"LANGUAGE", "de"}, {"DISPLAY", ""}});
    EXPECT_EQ(process->Wait(kRunTimeoutMs), 0);
    EXPECT_EQ(process->Out().rfind("Aufruf: updater --product-sku SKU", 0), 0u) << process->Out();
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
        ForgetInstalledVersion();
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
