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
#include <vector>

#include "support/ClosedPort.h"
#include "support/TestDisplay.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"
#include "support/UpdaterProcess.h"
#include "UpdaterRunFixture.h"

namespace {

namespace fs = boost::filesystem;
using Velmora::TestSupport::FileText;
using Velmora::TestSupport::RangedAnswer;
using Velmora::TestSupport::ReadFile;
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
        UpdaterRunTest::SetUp();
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.ClearRequests();
        auto process = Run(c.arguments);
        EXPECT_EQ(process->Wait(kRunTimeoutMs), 1);
        if (c.usage) {
            EXPECT_EQ(process->Out(), UsageText());
        } else {
            EXPECT_EQ(process->Out().find("Usage:"), std::string::npos) << process->Out();
        }
        std::vector<std::string> requested;
        for (const auto& request : server.Requests()) requested.push_back(request.target);
        EXPECT_EQ(requested, c.requested);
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
    ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
    EXPECT_EQ(FileRequests(server, filePath), 6u) << "the first attempt and five resumes\n" << process->Err();
    EXPECT_NE(process->Err().find("Updater window message: Update failed."), std::string::npos) << process->Err();
    EXPECT_FALSE(fs::exists(InstallerRuns())) << "nothing is installed";
    EXPECT_FALSE(fs::exists(Record())) << "the product is not started again";
}

TEST_F(UpdaterEndToEndTest, FailedInstallOffersBothButtonsAndQuitEndsWithoutRelaunch) {
    TestServer server;
    const std::string installer = MakeInstaller(3, 0, 20000);
    server.ServeFile(Publish(server, "ABC-123", "2.1.0.7", installer), installer);

    auto process = Run({"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER});
    ASSERT_TRUE(WaitFor([&] { return process->Err().find("Updater window offers") != std::string::npos; }, 60000))
        << process->Err();
    const std::string window = WaitForWindow(process->Pid());
    ASSERT_FALSE(window.empty());
    const fs::path shot = ScreenshotWithButtons(window, "install-failed.png");
    EXPECT_GT(RegionDeviation(shot, 20, 51, 110, 24), 0.01) << "\"Launch Installer\" is drawn";
    EXPECT_GT(RegionDeviation(shot, 170, 51, 110, 24), 0.01) << "\"Quit\" is drawn";
    EXPECT_NE(process->Err().find("Updater window message: Install failed."), std::string::npos);

    // A real click in the middle of "Quit" (170 + 55, 51 + 12).
    Shell("xdotool mousemove --window " + window + " 225 63 click 1");
    ASSERT_EQ(process->Wait(30000), 0) << process->Err();
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
    EXPECT_FALSE(fs::exists(Record())) << "quitting does not start the product";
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
