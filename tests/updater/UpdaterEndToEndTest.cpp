// End-to-end runs of the real `updater` binary: a release published with tools/publish.py and
// served by the in-process test server, HOME/XDG folders in a temporary folder, a recorder as
// the product that is started again, the window looked at with `import` and driven with
// `xdotool` on the test display.

#include <gtest/gtest.h>

#include <signal.h>

#include <boost/filesystem.hpp>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/ClosedPort.h"
#include "support/TestDisplay.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"
#include "support/UpdaterProcess.h"
#include "UpdaterRunFixture.h"
#include "WindowRequests.h"

namespace {

namespace fs = boost::filesystem;
using Velmora::TestSupport::FileText;
using Velmora::TestSupport::RangedAnswer;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::RequestClose;
using Velmora::TestSupport::Shell;
using Velmora::TestSupport::ShellQuote;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::TestServer;
using Velmora::TestSupport::UpdaterProcess;
using Velmora::TestSupport::WaitFor;
using Velmora::TestSupport::WaitForWindow;
using Velmora::TestSupport::WriteFile;

const int kRunTimeoutMs = 90000;

class UpdaterEndToEndTest : public Velmora::TestSupport::UpdaterRunTest {
protected:
    void SetUp() override {
        VELMORA_SKIP_WITHOUT_DISPLAY();
        // A close request reaches the window only when the atoms exist as the updater starts.
        Velmora::TestSupport::PrepareWindowManagerAtoms();
        UpdaterRunTest::SetUp();
    }

    // The product's base of delta updates, as a complete installation keeps it.
    fs::path BaseFolder() const { return Home() / ".cache/updater/releases/ABC-123"; }
    std::string InstalledRecord() const {
        return FileText(Home() / ".local/state/updater/installed/ABC-123.json");
    }

    // A screenshot once "Update failed.", its reason and "Quit" are drawn (the message in y 0..27,
    // the reason in y 26..47, "Quit" in x 95..204 at y 60..83), the bar gone.
    fs::path ScreenshotOfFailure(const std::string& window, const std::string& name) const {
        return ScreenshotWhen(
            window, name,
            [](const fs::path& shot) {
                return RegionDeviation(shot, 0, 0, 300, 26) > 0.01 && RegionDeviation(shot, 0, 28, 300, 18) > 0.01 &&
                       RegionDeviation(shot, 95, 60, 110, 24) > 0.01 && PixelHex(shot, 20, 70) == "D3D3D3";
            },
            10000);
    }

    // A signature of the pixels of a region: equal for equal pixels.
    static std::string RegionSignature(const fs::path& image, int x, int y, int w, int h) {
        return Shell("convert " + ShellQuote(image.string()) + " -crop " + std::to_string(w) + "x" +
                     std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y) +
                     " +repage -format '%#' info:");
    }

    // A screenshot once "Launch Installer" and "Quit" are drawn (in x 20..129 and 170..279 at
    // y 51..74), so that the buttons are there to be clicked.
    fs::path ScreenshotWithButtons(const std::string& window, const std::string& name) const {
        return ScreenshotWhen(
            window, name,
            [](const fs::path& shot) {
                return RegionDeviation(shot, 20, 51, 110, 24) > 0.01 && RegionDeviation(shot, 170, 51, 110, 24) > 0.01;
            },
            10000);
    }

    static std::string PixelHex(const fs::path& image, int x, int y) {
        return Shell("convert " + ShellQuote(image.string()) + " -format '%[hex:p{" + std::to_string(x) + "," +
                     std::to_string(y) + "}]' info:");
    }

    // Standard deviation of the grey levels in a region: 0 for a plain area, more where text is.
    static double RegionDeviation(const fs::path& image, int x, int y, int w, int h) {
        const std::string text = Shell("convert " + ShellQuote(image.string()) + " -crop " + std::to_string(w) + "x" +
                                       std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y) +
                                       " +repage -colorspace Gray -format '%[fx:standard_deviation]' info:");
        return text.empty() ? -1.0 : std::stod(text);
    }

};

// The usage errors (unknown options, stray arguments), --help and --version are answered before a
// front end is chosen: UpdaterConsoleTest has them.
TEST_F(UpdaterEndToEndTest, CommandLineIsReadExactlyAndBadOnesGetTheUsage) {
    TestServer server;  // no product is known: every accepted command line ends with status 1
    const std::string url = server.BaseUrl();

    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        bool usage;
        std::vector<std::string> requested;  // resources paths asked for, in order
    };
    const std::string r = "/api/resources/soft/";
    const Case cases[] = {
        {"no arguments", {}, true, {}},
        {"lone option", {"--product-sku"}, true, {}},
        {"empty SKU", {"--server", url, "--product-sku", ""}, true, {}},
        {"options only after --", {"--", "--product-sku", "A"}, true, {}},
        {"--server taken as SKU", {"--server", url, "--product-sku", "--server", "X"}, false,
         {r + "--server/windows/latest"}},
        {"repeated option: the last wins", {"--server", url, "--product-sku", "A", "--product-sku", "B"}, false,
         {r + "B/windows/latest"}},
        {"options after -- are relaunch arguments",
         {"--server", url, "--product-sku", "A", "--", "--product-sku", "B"}, false, {r + "A/windows/latest"}},
        {"a server written with a closing slash", {"--server", url + "/", "--product-sku", "A"}, false,
         {r + "A/windows/latest"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.ClearRequests();
        auto process = Run(c.arguments);
        EXPECT_EQ(process->Wait(kRunTimeoutMs), 1);
        if (c.usage) {
            EXPECT_EQ(process->Out(), UsageText());
            EXPECT_EQ(process->Err(), "updater: --product-sku is missing or empty.\n") << "said before the usage";
        } else {
            EXPECT_EQ(process->Out().find("Usage:"), std::string::npos) << process->Out();
        }
        std::vector<std::string> requested;
        for (const auto& request : server.Requests()) requested.push_back(request.target);
        EXPECT_EQ(requested, c.requested);
        if (!requested.empty()) {
            // Nothing is published for the product: an answer, said at info level, not a broken one.
            const std::string log = process->Err();
            const std::size_t line = log.find("no release published at " + url + requested.front() + "\n");
            ASSERT_NE(line, std::string::npos) << log;
            const std::size_t start = log.rfind('\n', line);
            const std::string head = log.substr(start == std::string::npos ? 0 : start + 1, line);
            EXPECT_NE(head.substr(0, head.find("no release")).find("| info "), std::string::npos) << head;
            EXPECT_EQ(log.find("invalid"), std::string::npos) << log;
        }
        EXPECT_EQ(process->Err().find("Updater window shown"), std::string::npos)
            << "no window for a product that cannot be updated:\n" << process->Err();
        EXPECT_FALSE(fs::exists(Record()));
    }
}

TEST_F(UpdaterEndToEndTest, UnreachableServerEndsWithStatusOneAndNoWindow) {
    const Velmora::TestSupport::ClosedPort closed;
    auto process = Run({"--server", "http://" + closed.HostPort(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER});
    EXPECT_EQ(process->Wait(kRunTimeoutMs), 1);
    EXPECT_NE(process->Err().find("Could not connect to resources server."), std::string::npos) << process->Err();
    EXPECT_EQ(process->Err().find("Updater window shown"), std::string::npos) << process->Err();
    EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(UpdaterEndToEndTest, CompleteUpdateRunsTheInstallerSilentlyCleansUpAndStartsTheProduct) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 20000);
    const std::string filePath = Publish(server, "ABC-123", "2.1.0.7", installer);
    server.ServeFile(filePath, installer);

    // The first relaunch argument written with quotes, as a product passes a path with blanks.
    const std::vector<std::string> relaunch = {"\"" + std::string(RELAUNCH_RECORDER) + "\"", "--updated", "",
                                               "two words", u8"\u00fcn\u00efc\u00f6de"};
    std::vector<std::string> arguments = {"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--"};
    arguments.insert(arguments.end(), relaunch.begin(), relaunch.end());
    auto process = Run(arguments);

    ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
    EXPECT_EQ(RecordedArguments(), relaunch) << "the product gets the relaunch arguments unchanged";
    EXPECT_EQ(RecordedDescriptors(), (std::set<std::string>{"0", "1", "2"}))
        << "no descriptor of the updater leaks into the product";
    const std::string signalSets = FileText(fs::path(Record().string() + ".signals"));
    EXPECT_NE(signalSets.find("SigBlk:\t0000000000000000\n"), std::string::npos)
        << "the product starts with no blocked signal:\n" << signalSets;
    const std::size_t ignored = signalSets.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << signalSets;
    EXPECT_EQ(std::stoull(signalSets.substr(ignored + 8, 16), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u)
        << "SIGPIPE keeps its default action in the product:\n" << signalSets;
    EXPECT_FALSE(fs::exists(Downloads() / "ProductSetup.sh"));
    EXPECT_FALSE(fs::exists(Downloads() / "ProductSetup.sh.confirm"));

    const std::string log = process->Err();
    EXPECT_NE(log.find("Updater window shown for ABC-123"), std::string::npos) << log;
    EXPECT_NE(log.find("Updater window message: Install in progress..."), std::string::npos) << log;
    EXPECT_EQ(log.find("Update failed."), std::string::npos) << log;
    EXPECT_EQ(FileRequests(server, filePath), 1u);
    // Once installed, the updater ends: no second question to the server, no new download, and
    // the installation is logged as the success it was.
    EXPECT_EQ(server.RequestsFor("/api/resources/soft/ABC-123/windows/latest").size(), 1u) << log;
    const std::size_t downloading = log.find("Updater window message: Downloading latest version...");
    ASSERT_NE(downloading, std::string::npos) << log;
    EXPECT_EQ(log.find("Updater window message: Downloading latest version...", downloading + 1), std::string::npos)
        << "the message never goes back to the download:\n" << log;
    EXPECT_NE(log.find("Install of product 'soft/ABC-123' succeeded"), std::string::npos) << log;
    EXPECT_EQ(log.find("failed or was cancelled"), std::string::npos) << log;
    // The log reads: the SKU and the path apart, and every bracket closed on its line.
    EXPECT_NE(log.find("Installation of ABC-123 (" + (Downloads() / "ProductSetup.sh").string() +
                       ") complete with status install complete"),
              std::string::npos)
        << log;
    for (const std::string& line : Split(log, '\n')) {
        if (line.rfind("[LOG] ", 0) != 0) continue;
        int round = 0;
        int square = 0;
        for (const char c : line.substr(6)) {
            round += c == '(' ? 1 : c == ')' ? -1 : 0;
            square += c == '[' ? 1 : c == ']' ? -1 : 0;
            if (round < 0 || square < 0) break;
        }
        EXPECT_TRUE(round == 0 && square == 0) << line;
    }
}

TEST_F(UpdaterEndToEndTest, InterruptedDownloadShowsItsProgressAndResumes) {
    TestServer server;
    const std::size_t size = 400000;
    const std::size_t cut = 200000;
    const std::string installer = MakeInstaller(0, 0, size);
    const std::string filePath = Publish(server, "ABC-123", "2.1.0.7", installer);
    std::atomic<int> requests{0};
    server.SetHandler(filePath, [&](const TestServer::Request& request) {
        TestServer::Response response = RangedAnswer(installer, request);
        if (++requests == 1) {
            // Half the file, then silence long enough to look at the window, then a clean close
            // before the announced length: an interruption, resumed like a broken connection.
            response.stallAfter = cut;
            response.stallMs = 6000;
        }
        return response;
    });

    auto process = Run({"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER, "go"});
    const std::string window = WaitForWindow(process->Pid());
    ASSERT_FALSE(window.empty()) << process->Err();
    ASSERT_TRUE(WaitFor([&] { return requests >= 1; }, 10000));

    // The bar spans x 10..289 at y 45..74 and is filled to about half (cut / size) from the left;
    // it moves smoothly to its value, looked at while the server still stalls.
    const double fraction = static_cast<double>(cut) / static_cast<double>(installer.size());
    const int filledX = 10 + static_cast<int>(280 * (fraction - 0.15));
    const int emptyX = 10 + static_cast<int>(280 * (fraction + 0.15));
    const fs::path shot = ScreenshotWhen(
        window, "downloading.png",
        [&](const fs::path& image) {
            return PixelHex(image, filledX, 50) == "ADD8E6" && PixelHex(image, emptyX, 50) == "EEEEEE";
        },
        5000);
    EXPECT_EQ(PixelHex(shot, filledX, 50), "ADD8E6");
    EXPECT_EQ(PixelHex(shot, emptyX, 50), "EEEEEE");
    EXPECT_EQ(PixelHex(shot, 5, 5), "D3D3D3") << "light grey window";
    EXPECT_GT(RegionDeviation(shot, 0, 0, 300, 45), 0.01) << "the message is drawn";

    ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
    const auto fileRequests = server.RequestsFor(filePath);
    ASSERT_EQ(fileRequests.size(), 2u);
    EXPECT_EQ(fileRequests[0].Header("Range"), "");
    const std::string range = fileRequests[1].Header("Range");
    ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
    const long long offset = std::stoll(range.substr(6));
    EXPECT_GT(offset, 0) << "resumed, not restarted";
    EXPECT_LE(offset, static_cast<long long>(cut)) << range;
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
    EXPECT_EQ(RecordedArguments(), (std::vector<std::string>{RELAUNCH_RECORDER, "go"}));
}

TEST_F(UpdaterEndToEndTest, DownloadThatStopsWithoutProgressFailsAfterFiveResumesWithoutRelaunch) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 300000);
    const std::string filePath = Publish(server, "ABC-123", "2.1.0.7", installer);
    std::atomic<int> requests{0};
    server.SetHandler(filePath, [&](const TestServer::Request& request) {
        TestServer::Response response = RangedAnswer(installer, request);
        // Broken connections and clean closes before the announced length, in turn: both count
        // as interruptions. After the first third, no answer gets past the 32768 bytes that a
        // resume fetches again: stops without progress.
        const int n = ++requests;
        response.closeAfter = n == 1 ? 100000 : 20000;
        response.reset = n % 2 == 0;
        return response;
    });

    auto process = Run({"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER});
    ASSERT_TRUE(WaitFor([&] { return process->Err().find("Updater window says why") != std::string::npos; }, 60000))
        << process->Err();
    EXPECT_NE(process->Err().find("Updater window says why the update failed (The download broke off too often.)"),
              std::string::npos)
        << process->Err();
    ASSERT_TRUE(RequestClose(WaitForWindow(process->Pid())));
    ASSERT_EQ(process->Wait(kRunTimeoutMs), 3) << process->Err();
    EXPECT_EQ(FileRequests(server, filePath), 6u) << "the first attempt and five resumes\n" << process->Err();
    EXPECT_NE(process->Err().find("Updater window message: Update failed."), std::string::npos) << process->Err();
    EXPECT_FALSE(fs::exists(InstallerRuns())) << "nothing is installed";
    EXPECT_FALSE(fs::exists(Record())) << "the product is not started again";
}

// A failure the user watched stays on screen with its reason until the user quits or closes the
// window, or for 30 s; the exit status is the console's. Before the window there is none (see
// UnreachableServerEndsWithStatusOneAndNoWindow).
TEST_F(UpdaterEndToEndTest, AFailedUpdateSaysWhyUntilQuitClosedOrThirtySecondsAndEndsWithStatusThree) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 100000);
    const std::string filePath = Publish(server, "ABC-123", "2.1.0.7", installer);
    std::string changed = installer;
    changed[changed.size() / 2] ^= 1;  // the same size, another checksum
    server.ServeFile(filePath, changed);

    struct Case {
        const char* what;
        std::function<void(const std::string& window)> end;
        const char* logged;  // how the window ended
    };
    const Case cases[] = {
        {"the user presses Quit",
         // A real click in the middle of "Quit" (95 + 55, 60 + 12).
         [](const std::string& window) { Shell("xdotool mousemove --window " + window + " 150 72 click 1"); }, ""},
        {"the user closes the window", [](const std::string& window) { EXPECT_TRUE(RequestClose(window)); }, ""},
        {"the user does nothing", [](const std::string&) {}, "Updater window closes itself after the failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(Downloads());
        auto process = Run({"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER});
        ASSERT_TRUE(
            WaitFor([&] { return process->Err().find("Updater window says why") != std::string::npos; }, 60000))
            << process->Err();
        EXPECT_NE(process->Err().find("Updater window says why the update failed (Checksum or signature is wrong.)"),
                  std::string::npos)
            << process->Err();
        const std::string window = WaitForWindow(process->Pid());
        ASSERT_FALSE(window.empty());
        Shell("xdotool mousemove 0 0");  // "Quit" not drawn as hovered
        const fs::path shot = ScreenshotOfFailure(window, "update-failed.png");
        EXPECT_GT(RegionDeviation(shot, 0, 0, 300, 26), 0.01) << "\"Update failed.\" is drawn";
        EXPECT_GT(RegionDeviation(shot, 0, 28, 300, 18), 0.01) << "the reason is drawn under it";
        EXPECT_GT(RegionDeviation(shot, 95, 60, 110, 24), 0.01) << "\"Quit\" is drawn";
        EXPECT_EQ(PixelHex(shot, 20, 70), "D3D3D3") << "no bar, no \"Launch Installer\"";
        EXPECT_TRUE(process->Running()) << "still there once drawn";

        c.end(window);
        ASSERT_EQ(process->Wait(kRunTimeoutMs), 3) << process->Err();
        EXPECT_NE(process->Err().find(c.logged), std::string::npos) << process->Err();
        EXPECT_FALSE(fs::exists(InstallerRuns())) << "the changed file is never run";
        EXPECT_FALSE(fs::exists(Record())) << "nothing is started after a failure";
    }
}

TEST_F(UpdaterEndToEndTest, FailedInstallOffersBothButtonsAndQuitOrCloseEndsWithStatusFourWithoutRelaunch) {
    TestServer server;
    const std::string installer = MakeInstaller(3, 0, 20000);
    server.ServeFile(Publish(server, "ABC-123", "2.1.0.7", installer), installer);

    struct Case {
        const char* what;
        std::function<void(const std::string& window)> end;
    };
    const Case cases[] = {
        // A real click in the middle of "Quit" (170 + 55, 51 + 12).
        {"Quit", [](const std::string& window) { Shell("xdotool mousemove --window " + window + " 225 63 click 1"); }},
        {"the window closed", [](const std::string& window) { EXPECT_TRUE(RequestClose(window)); }},
    };
    std::string runs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto process = Run({"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER});
        ASSERT_TRUE(
            WaitFor([&] { return process->Err().find("Updater window offers") != std::string::npos; }, 60000))
            << process->Err();
        const std::string window = WaitForWindow(process->Pid());
        ASSERT_FALSE(window.empty());
        const fs::path shot = ScreenshotWithButtons(window, "install-failed.png");
        EXPECT_GT(RegionDeviation(shot, 20, 51, 110, 24), 0.01) << "\"Launch Installer\" is drawn";
        EXPECT_GT(RegionDeviation(shot, 170, 51, 110, 24), 0.01) << "\"Quit\" is drawn";
        EXPECT_NE(process->Err().find("Updater window message: Install failed."), std::string::npos);

        c.end(window);
        ASSERT_EQ(process->Wait(30000), 4) << process->Err();
        runs += "run: [/VERYSILENT]\n";
        EXPECT_EQ(FileText(InstallerRuns()), runs);
        EXPECT_TRUE(fs::exists(Downloads() / "ProductSetup.sh")) << "the installer is kept for the user";
        EXPECT_FALSE(fs::exists(Record())) << "quitting does not start the product";
    }
}

// While the installer runs, the bar moves: a busy installation does not look hung.
TEST_F(UpdaterEndToEndTest, TheBarMovesWhileTheInstallerRuns) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 20000, 5);
    server.ServeFile(Publish(server, "ABC-123", "2.1.0.7", installer), installer);

    auto process = Run({"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER});
    ASSERT_TRUE(WaitFor([&] { return FileText(InstallerRuns()) == "run: [/VERYSILENT]\n"; }, 60000))
        << process->Err();
    const std::string window = WaitForWindow(process->Pid());
    ASSERT_FALSE(window.empty());
    // The window takes the installing message at its next poll and paints it in its own time: the
    // first picture is the one whose message area matches a picture taken a moment before it.
    ASSERT_TRUE(WaitFor(
        [&] { return process->Err().find("Updater window message: Install in progress...") != std::string::npos; },
        30000))
        << process->Err();
    std::string settled = RegionSignature(Screenshot(window, "installing-1.png"), 0, 0, 300, 44);
    // The bar spans x 10..289 at y 45..74.
    const fs::path first = ScreenshotWhen(
        window, "installing-1.png",
        [&](const fs::path& shot) {
            const std::string now = RegionSignature(shot, 0, 0, 300, 44);
            return std::exchange(settled, now) == now;
        },
        5000);
    Shell("sleep 1");
    const fs::path second = Screenshot(window, "installing-2.png");
    ASSERT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n") << "both while the installer ran";
    EXPECT_NE(RegionSignature(first, 10, 45, 280, 30), RegionSignature(second, 10, 45, 280, 30))
        << "the bar moved in a second";
    EXPECT_EQ(RegionSignature(first, 0, 0, 300, 44), RegionSignature(second, 0, 0, 300, 44))
        << "the message stays";
    ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
    EXPECT_TRUE(fs::exists(Record()));
}

// Closing the window (the window manager's close request) while the installer runs waits for it,
// says so, and then ends as a complete installation does.
TEST_F(UpdaterEndToEndTest, ClosingWhileTheInstallerRunsWaitsAndFinishesTheInstallation) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 20000, 3);
    const std::string filePath = Publish(server, "ABC-123", "2.1.0.7", installer);
    server.ServeFile(filePath, installer);

    auto process = Run({"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER, "again"});
    ASSERT_TRUE(WaitFor([&] { return FileText(InstallerRuns()) == "run: [/VERYSILENT]\n"; }, 60000))
        << process->Err();
    const std::string window = WaitForWindow(process->Pid());
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(RequestClose(window));
    ASSERT_TRUE(WaitFor(
        [&] {
            return process->Err().find("Updater window message: Closing after the installation...") !=
                   std::string::npos;
        },
        10000))
        << process->Err();
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n") << "said while the installer still ran";
    Screenshot(window, "closing-after-install.png");

    ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\ndone\n") << "the installer ran to its end";
    EXPECT_EQ(RecordedArguments(), (std::vector<std::string>{RELAUNCH_RECORDER, "again"})) << "started again";
    EXPECT_FALSE(fs::exists(Downloads() / "ProductSetup.sh"));
    EXPECT_FALSE(fs::exists(Downloads() / "ProductSetup.sh.confirm"));
    EXPECT_EQ(InstalledRecord(), "{\"product_sku\":\"ABC-123\",\"version\":\"2.1.0.7\"}\n");
    EXPECT_TRUE(fs::exists(BaseFolder()) && !fs::is_empty(BaseFolder())) << "the release is kept as the base";
    const std::string log = process->Err();
    EXPECT_LT(log.find("Closing after the installation..."), log.find("Install of product 'soft/ABC-123' succeeded"))
        << log;
}

// Closing the window while it downloads stops the download; the next run resumes it.
TEST_F(UpdaterEndToEndTest, ClosingWhileDownloadingStopsAndTheNextRunResumes) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 400000);
    const std::string filePath = Publish(server, "ABC-123", "2.1.0.7", installer);
    std::atomic<int> requests{0};
    server.SetHandler(filePath, [&](const TestServer::Request& request) {
        TestServer::Response response = RangedAnswer(installer, request);
        if (++requests == 1) {
            response.stallAfter = 200000;
            response.stallMs = 20000;
        }
        return response;
    });

    auto first = Run({"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER});
    const fs::path partial = Downloads() / "ProductSetup.sh.part";
    ASSERT_TRUE(WaitFor(
        [&] {
            boost::system::error_code ec;
            return fs::file_size(partial, ec) >= 100000 && !ec;
        },
        30000))
        << first->Err();
    ASSERT_TRUE(RequestClose(WaitForWindow(first->Pid())));
    ASSERT_EQ(first->Wait(10000), 0) << first->Err();
    EXPECT_TRUE(fs::exists(partial)) << "kept for the next run";
    EXPECT_FALSE(fs::exists(InstallerRuns()));
    EXPECT_FALSE(fs::exists(Record()));

    server.DropConnections();
    auto second = Run({"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER});
    ASSERT_EQ(second->Wait(kRunTimeoutMs), 0) << second->Err();
    const auto fileRequests = server.RequestsFor(filePath);
    ASSERT_EQ(fileRequests.size(), 2u);
    EXPECT_EQ(fileRequests[1].Header("Range").rfind("bytes=", 0), 0u) << "resumed";
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
    EXPECT_TRUE(fs::exists(Record()));
}

TEST_F(UpdaterEndToEndTest, LaunchInstallerAfterAFailedInstallRunsItInteractivelyAndRelaunches) {
    TestServer server;
    const std::string installer = MakeInstaller(3, 0, 20000);  // fails silently, succeeds interactively
    server.ServeFile(Publish(server, "ABC-123", "2.1.0.7", installer), installer);

    auto process = Run({"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER, "again"});
    ASSERT_TRUE(WaitFor([&] { return process->Err().find("Updater window offers") != std::string::npos; }, 60000))
        << process->Err();
    const std::string window = WaitForWindow(process->Pid());
    ASSERT_FALSE(window.empty());
    ScreenshotWithButtons(window, "launch-installer.png");

    // A real click in the middle of "Launch Installer" (20 + 55, 51 + 12).
    Shell("xdotool mousemove --window " + window + " 75 63 click 1");
    ASSERT_EQ(process->Wait(30000), 0) << process->Err();
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\nrun:\n") << "the second run has its own interface";
    EXPECT_EQ(RecordedArguments(), (std::vector<std::string>{RELAUNCH_RECORDER, "again"}));
    EXPECT_FALSE(fs::exists(Downloads() / "ProductSetup.sh"));
}

}  // namespace
