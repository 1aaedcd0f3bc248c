// The health window on the real `updater` binary: after an installation the product starts as
// the updater's child and is watched; a release whose product crashes at start is replaced by the
// release installed before it (its kept installer run again with /VERYSILENT, nothing downloaded
// again) and never taken again, until a newer one is offered or the record is deleted. A product
// that exits with 0 at once, is stopped by SIGTERM, or still runs when the window closes is not
// reverted; --health-seconds 0 and a ZIP release keep the relaunch in the updater's place. Without an earlier release that
// can be installed again (none kept, or its bytes changed since) nothing else runs.
//
// The product is the relaunch recorder; the release's installer writes which version is
// installed and how that version behaves into the file the recorder reads ($UPDATER_TEST_PRODUCT).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "UpdaterRunFixture.h"
#include "support/InstallTestSupport.h"
#include "support/TestDisplay.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"
#include "support/UpdaterProcess.h"

namespace {

namespace fs = boost::filesystem;
using Velmora::TestSupport::FileText;
using Velmora::TestSupport::HasDisplay;
using Velmora::TestSupport::Shell;
using Velmora::TestSupport::ShellQuote;
using Velmora::TestSupport::TestServer;
using Velmora::TestSupport::UpdaterProcess;
using Velmora::TestSupport::WaitFor;
using Velmora::TestSupport::WriteFile;

const int kRunTimeoutMs = 90000;
const char* const kSku = "ABC-123";

class HealthWindowEndToEndTest : public Velmora::TestSupport::UpdaterRunTest {
protected:
    fs::path Product() const { return m_dir / "product"; }
    fs::path StateFolder() const { return Home() / ".local/state/updater"; }
    fs::path BaseFolder() const { return Home() / ".cache/updater/releases" / kSku; }

    // The installer of `version`: notes its run ("run <version>: [arg]...") and, run silently,
    // installs the product as `version` behaving as `behaviour` (see the relaunch recorder).
    std::string Installer(const std::string& version, const std::string& behaviour, int silentExit = 0) const {
        std::string script = "#!/bin/sh\n{ printf 'run " + version +
                             ":'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> " +
                             ShellQuote(InstallerRuns().string()) + "\n" +
                             "if [ \"$1\" = /VERYSILENT ]; then\n  printf '%s\\n' " +
                             ShellQuote(version + " " + behaviour) + " > " + ShellQuote(Product().string()) +
                             "\n  exit " + std::to_string(silentExit) + "\nfi\nexit 1\n";
        for (std::size_t line = 0; script.size() < 20000; ++line) {
            script += "# padding line " + std::to_string(line) + " " + std::string(60, 'x') + "\n";
        }
        return script;
    }

    // Publishes and serves release `version`; the path of its file on the server.
    std::string Offer(TestServer& server, const std::string& version, const std::string& behaviour,
                      int silentExit = 0) {
        const std::string installer = Installer(version, behaviour, silentExit);
        const std::string path = Publish(server, kSku, version, installer);
        server.ServeFile(path, installer);
        return path;
    }

    std::vector<std::string> RelaunchArguments() const { return {RELAUNCH_RECORDER, "relaunched", "two words"}; }

    std::unique_ptr<UpdaterProcess> Update(const TestServer& server, const std::vector<std::string>& options,
                                           bool window = false) {
        std::vector<std::string> arguments = {"--server", server.BaseUrl(), "--product-sku", kSku};
        if (!window) arguments.push_back("--no-window");
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back("--");
        const std::vector<std::string> relaunch = RelaunchArguments();
        arguments.insert(arguments.end(), relaunch.begin(), relaunch.end());
        std::vector<std::pair<std::string, std::string>> environment = {{"UPDATER_TEST_PRODUCT", Product().string()}};
        if (!window) environment.insert(environment.end(), {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
        return Run(arguments, environment);
    }

    // The product's starts and ends so far: "start <version>", "end <version>" (pids left out).
    std::vector<std::string> Starts() const {
        std::vector<std::string> lines;
        for (const std::string& line : Split(FileText(fs::path(Record().string() + ".starts")), '\n')) {
            lines.push_back(line.substr(0, line.rfind(' ')));
        }
        return lines;
    }
    // The process id of the product's last start.
    pid_t LastStartPid() const {
        const std::vector<std::string> lines = Split(FileText(fs::path(Record().string() + ".starts")), '\n');
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            if (line->rfind("start ", 0) == 0) return static_cast<pid_t>(std::stol(line->substr(line->rfind(' ') + 1)));
        }
        return 0;
    }
    bool StartsReach(std::size_t count) const {
        return WaitFor([&] { return Starts().size() >= count; }, 30000);
    }

    std::string InstalledRecord() const { return FileText(StateFolder() / "installed" / (std::string(kSku) + ".json")); }
    std::string FailedRecord() const { return FileText(StateFolder() / "failed" / (std::string(kSku) + ".json")); }

    // A fresh machine for the next case of a table.
    void FreshMachine() {
        fs::remove_all(Home());
        fs::create_directories(Home());
        for (const fs::path& file : {Record(), fs::path(Record().string() + ".starts"), InstallerRuns(), Product(),
                                     fs::path(Product().string() + ".release")}) {
            fs::remove(file);
        }
    }

    static bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }
};

}  // namespace

TEST_F(HealthWindowEndToEndTest, AReleaseThatCrashesAtStartIsReplacedByTheOneBeforeItAndNeverTakenAgain) {
    TestServer server;
    const std::string v10 = Offer(server, "1.0", "exit 0");
    auto first = Update(server, {"--health-seconds", "5"});
    ASSERT_EQ(first->Wait(kRunTimeoutMs), 0) << first->Err();
    EXPECT_EQ(Starts(), std::vector<std::string>{"start 1.0"});
    EXPECT_TRUE(Has(first->Err(), "No earlier release of ABC-123 is kept")) << first->Err();

    // 2.0 crashes at start: 1.0's kept installer runs again and the product starts at 1.0.
    const std::string v20 = Offer(server, "2.0", "abort");
    auto second = Update(server, {"--health-seconds", "5"});
    ASSERT_EQ(second->Wait(kRunTimeoutMs), 5) << second->Err();
    ASSERT_TRUE(StartsReach(3)) << second->Err();
    EXPECT_EQ(Starts(), (std::vector<std::string>{"start 1.0", "start 2.0", "start 1.0"}));
    EXPECT_EQ(RecordedArguments(), RelaunchArguments()) << "started once more with the same arguments";
    EXPECT_EQ(FileText(InstallerRuns()), "run 1.0: [/VERYSILENT]\nrun 2.0: [/VERYSILENT]\nrun 1.0: [/VERYSILENT]\n");
    const std::string log = second->Err();
    EXPECT_TRUE(Has(log, "| warning | Version 2.0 of ABC-123 did not start (SIGABRT); installing 1.0 again\n")) << log;
    EXPECT_TRUE(Has(log, "| info   | ABC-123 1.0 was installed again.\n")) << log;
    EXPECT_EQ(FileRequests(server, v10), 1u) << "1.0 is not downloaded again";
    EXPECT_EQ(InstalledRecord(), "{\"product_sku\":\"ABC-123\",\"version\":\"1.0\"}\n") << "set back: 1.0 is installed";
    EXPECT_EQ(FailedRecord(), "{\"product_sku\":\"ABC-123\",\"versions\":[\"2.0\"]}\n");

    // 2.0 is still offered: nothing is installed, with or without --allow-downgrade.
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"--allow-downgrade"}}) {
        SCOPED_TRACE(options.empty() ? "plain" : options.front());
        auto again = Update(server, options);
        ASSERT_EQ(again->Wait(kRunTimeoutMs), 0) << again->Err();
        EXPECT_EQ(WithoutLog(again->Err()), "ABC-123 is up to date (1.0).\n");
        EXPECT_TRUE(Has(again->Err(), "Release 2.0 of ABC-123 did not start on this machine; skipped")) << again->Err();
        EXPECT_EQ(Starts().back(), "start 1.0") << "the product is started again as after any up-to-date check";
    }
    EXPECT_EQ(FileRequests(server, v20), 1u);
    EXPECT_EQ(FileText(InstallerRuns()), "run 1.0: [/VERYSILENT]\nrun 2.0: [/VERYSILENT]\nrun 1.0: [/VERYSILENT]\n");
    auto check = Run({"--server", server.BaseUrl(), "--product-sku", kSku, "--check"});
    ASSERT_EQ(check->Wait(kRunTimeoutMs), 0) << check->Err();
    EXPECT_TRUE(Has(check->Out(), "\"latest\": \"2.0\", \"update\": false, \"reason\": \"failed-to-start\"")) << check->Out();

    // Deleting the record lifts the skip.
    fs::remove(StateFolder() / "failed" / (std::string(kSku) + ".json"));
    auto lifted = Run({"--server", server.BaseUrl(), "--product-sku", kSku, "--check"});
    ASSERT_EQ(lifted->Wait(kRunTimeoutMs), 0) << lifted->Err();
    EXPECT_TRUE(Has(lifted->Out(), "\"latest\": \"2.0\", \"update\": true, \"reason\": \"newer\"")) << lifted->Out();

    // A newer release is taken as usual; 1.0 stays the one to go back to.
    Offer(server, "2.1", "exit 0");
    auto newer = Update(server, {"--health-seconds", "5"});
    ASSERT_EQ(newer->Wait(kRunTimeoutMs), 0) << newer->Err();
    EXPECT_EQ(Starts().back(), "start 2.1");
    EXPECT_TRUE(Has(FileText(InstallerRuns()), "run 2.1: [/VERYSILENT]\n"));
    EXPECT_TRUE(Has(newer->Err(), "Release 1.0 of ABC-123 kept to go back to if 2.1 does not start")) << newer->Err();
}

TEST_F(HealthWindowEndToEndTest, AProductThatExitsWellIsStoppedOrRunsOnIsNotReverted) {
    struct Case {
        const char* what;
        std::string behaviour;
        std::string healthSeconds;
        int status;
    };
    const Case cases[] = {
        {"exits with 0 at once (handed over to a running instance)", "exit 0", "5", 0},
        {"stopped by SIGTERM", "term", "5", 0},
        // The updater's own process becomes the product, which then aborts: nothing watches it.
        {"--health-seconds 0: the relaunch of old", "abort", "0", 128 + SIGABRT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FreshMachine();
        TestServer server;
        Offer(server, "1.0", "exit 0");
        auto first = Update(server, {});
        ASSERT_EQ(first->Wait(kRunTimeoutMs), 0) << first->Err();
        Offer(server, "2.0", c.behaviour);
        auto second = Update(server, {"--health-seconds", c.healthSeconds});
        ASSERT_EQ(second->Wait(kRunTimeoutMs), c.status) << second->Err();
        EXPECT_EQ(Starts(), (std::vector<std::string>{"start 1.0", "start 2.0"}));
        EXPECT_EQ(FileText(InstallerRuns()), "run 1.0: [/VERYSILENT]\nrun 2.0: [/VERYSILENT]\n") << "nothing reverted";
        EXPECT_EQ(InstalledRecord(), "{\"product_sku\":\"ABC-123\",\"version\":\"2.0\"}\n");
        EXPECT_FALSE(fs::exists(StateFolder() / "failed")) << second->Err();
        if (c.healthSeconds == "0") {
            EXPECT_EQ(LastStartPid(), second->Pid()) << "the product took the updater's place";
        } else {
            EXPECT_NE(LastStartPid(), second->Pid()) << "the product ran as the updater's child";
            EXPECT_TRUE(Has(second->Err(), "ABC-123 2.0 started well (")) << second->Err();
        }
    }
}

TEST_F(HealthWindowEndToEndTest, AProductStillRunningWhenTheWindowClosesRunsOnAndLaterFailuresAreNotReverted) {
    // Orphans come to this process, so the product's end can be seen after the updater's.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TestServer server;
    Offer(server, "1.0", "exit 0");
    auto first = Update(server, {});
    ASSERT_EQ(first->Wait(kRunTimeoutMs), 0) << first->Err();
    Offer(server, "2.0", "hold 7");
    auto second = Update(server, {"--health-seconds", "1"});
    ASSERT_EQ(second->Wait(kRunTimeoutMs), 0) << second->Err();
    EXPECT_TRUE(Has(second->Err(), "ABC-123 2.0 started well (still running after 1 s)")) << second->Err();
    const pid_t product = LastStartPid();
    ASSERT_GT(product, 0);
    EXPECT_EQ(::kill(product, 0), 0) << "the product runs on after the updater's end";
    EXPECT_EQ(Starts(), (std::vector<std::string>{"start 1.0", "start 2.0"}));

    // Now it fails: too late for the window, and nobody is left to mind.
    WriteFile(fs::path(Product().string() + ".release"), "");
    int status = 0;
    ASSERT_EQ(::waitpid(product, &status, 0), product) << "the product is collected, never left a zombie";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(Starts(), (std::vector<std::string>{"start 1.0", "start 2.0", "end 2.0"}));
    EXPECT_EQ(FileText(InstallerRuns()), "run 1.0: [/VERYSILENT]\nrun 2.0: [/VERYSILENT]\n");
    EXPECT_FALSE(fs::exists(StateFolder() / "failed"));
}

TEST_F(HealthWindowEndToEndTest, TheWindowClosesBeforeTheWatchAndTheWatchEndsWhenTheProductExitsWell) {
    if (!HasDisplay()) GTEST_SKIP() << "no display";
    TestServer server;
    Offer(server, "1.0", "exit 0");
    auto first = Update(server, {});
    ASSERT_EQ(first->Wait(kRunTimeoutMs), 0) << first->Err();
    Offer(server, "2.0", "hold 0");
    auto second = Update(server, {"--health-seconds", "600"}, true);
    ASSERT_TRUE(StartsReach(2)) << second->Err();
    EXPECT_TRUE(Has(second->Err(), "Updater window shown for ABC-123")) << second->Err();
    EXPECT_TRUE(second->Running()) << "the updater watches its child";
    EXPECT_EQ(Shell("xdotool search --all --onlyvisible --pid " + std::to_string(second->Pid()) +
                    " --name '^Auto Update$' 2>/dev/null"),
              "")
        << "no window while the product runs";
    WriteFile(fs::path(Product().string() + ".release"), "");
    ASSERT_EQ(second->Wait(kRunTimeoutMs), 0) << second->Err();
    EXPECT_TRUE(Has(second->Err(), "ABC-123 2.0 started well (exit status 0)")) << second->Err();
}

TEST_F(HealthWindowEndToEndTest, AZipReleaseIsNotWatchedNorReverted) {
    TestServer server;
    Offer(server, "1.0", "exit 0");
    auto first = Update(server, {});
    ASSERT_EQ(first->Wait(kRunTimeoutMs), 0) << first->Err();
    const std::string archive = Velmora::TestSupport::MakeZip({{"product/readme.txt", "2.0\n", 0100644}});
    server.ServeFile(Publish(server, kSku, "2.0", archive, "product.zip"), archive);
    // What the archive holds crashes at start (the unpacking runs no script of the test's).
    WriteFile(Product(), "2.0 abort\n");
    auto second = Update(server, {"--health-seconds", "5"});
    ASSERT_EQ(second->Wait(kRunTimeoutMs), 128 + SIGABRT) << second->Err();
    EXPECT_EQ(LastStartPid(), second->Pid()) << "the product took the updater's place, unwatched";
    EXPECT_TRUE(Has(second->Err(), "No health window for ABC-123 2.0: an archive is not reverted")) << second->Err();
    EXPECT_EQ(FileText(InstallerRuns()), "run 1.0: [/VERYSILENT]\n") << "nothing reverted";
    EXPECT_FALSE(fs::exists(StateFolder() / "failed"));
}

TEST_F(HealthWindowEndToEndTest, WithoutAnEarlierReleaseToInstallAgainNothingElseRuns) {
    enum class Setup { NoneKept, KeptBytesChanged };
    const struct {
        const char* what;
        Setup setup;
        std::string line;
    } cases[] = {
        {"the first installation through the updater", Setup::NoneKept,
         "| error  | Version 2.0 of ABC-123 did not start (SIGABRT); no earlier release is kept\n"},
        {"the kept installer's bytes changed since (same size and times)", Setup::KeptBytesChanged,
         "| error  | Version 2.0 of ABC-123 did not start (SIGABRT); the kept release 1.0 could not be installed again "
         "(the kept installer's bytes changed since it was kept)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FreshMachine();
        TestServer server;
        std::string runs;
        std::vector<std::string> starts;
        if (c.setup == Setup::KeptBytesChanged) {
            Offer(server, "1.0", "exit 0");
            auto first = Update(server, {});
            ASSERT_EQ(first->Wait(kRunTimeoutMs), 0) << first->Err();
            // 1.0's bytes, kept as the base, changed in place: one byte of its padding (were they run,
            // they would note a run of 1.0), the size and the times as they were.
            const fs::path base = BaseFolder() / "base";
            struct stat before {};
            ASSERT_EQ(::stat(base.c_str(), &before), 0);
            {
                std::fstream file(base.string(), std::ios::binary | std::ios::in | std::ios::out);
                file.seekp(15000);
                file.put('y');
            }
            const utimbuf times{before.st_atime, before.st_mtime};
            ASSERT_EQ(::utime(base.c_str(), &times), 0);
            runs = "run 1.0: [/VERYSILENT]\n";
            starts = {"start 1.0"};
        }
        Offer(server, "2.0", "abort");
        auto update = Update(server, {"--health-seconds", "5"});
        ASSERT_EQ(update->Wait(kRunTimeoutMs), 6) << update->Err();
        starts.push_back("start 2.0");
        EXPECT_TRUE(Has(update->Err(), c.line)) << update->Err();
        EXPECT_FALSE(Has(update->Err(), "installing 1.0 again")) << update->Err();
        EXPECT_EQ(FileText(InstallerRuns()), runs + "run 2.0: [/VERYSILENT]\n") << "no other installer ran";
        EXPECT_EQ(Starts(), starts) << "the product is not started again";
        EXPECT_EQ(FailedRecord(), "{\"product_sku\":\"ABC-123\",\"versions\":[\"2.0\"]}\n") << "recorded all the same";

        // No loop: the next run skips 2.0 and, up to date, becomes the product as always; what is
        // installed is still 2.0, which aborts again, in the updater's place.
        auto next = Update(server, {"--health-seconds", "5"});
        ASSERT_EQ(next->Wait(kRunTimeoutMs), 128 + SIGABRT) << next->Err();
        EXPECT_EQ(LastStartPid(), next->Pid());
        EXPECT_TRUE(Has(next->Err(), "Release 2.0 of ABC-123 did not start on this machine; skipped")) << next->Err();
        EXPECT_EQ(FileText(InstallerRuns()), runs + "run 2.0: [/VERYSILENT]\n");
    }
}
