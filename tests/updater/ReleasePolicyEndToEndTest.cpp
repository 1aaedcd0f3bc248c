// The release policy on the real `updater` binary: a product that is up to date ends before any
// window or download (and is started again when asked), the installed-version record stands for
// a product that gives no version, a release older than the one this machine installed is
// refused until --allow-downgrade, --check prints one JSON object on
// standard output alone, and a 50 % rollout reaches about half of many fresh machines.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "UpdaterRunFixture.h"
#include "support/ClosedPort.h"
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

// The upper bound for one updater process, in milliseconds (90 seconds). It applies to each run
// separately, so the rollout test with its two hundred runs is not bound by it as a whole.
const int kRunTimeoutMs = 90000;
// Report(), the expected console lines and the expected record texts spell this SKU out as
// ABC-123, so a change here has to be made in those literals too.
const char* const kSku = "ABC-123";

// Adds to the shared run fixture what these tests compare: the command line of a run, the
// installed-version record under the test's home folder, and the --check report in one canonical
// spelling. Parsed() and Report() belong together: the first brings the program's output into
// sorted form, the second builds the expected text in that same form.
class ReleasePolicyEndToEndTest : public Velmora::TestSupport::UpdaterRunTest {
protected:
    // The options go before the "--", since what follows it is the command line of the product to
    // start again. With {"--check"} and relaunch false the result is --server, the URL,
    // --product-sku, ABC-123, --check, and no "--" at all.
    std::vector<std::string> Arguments(const TestServer& server, const std::vector<std::string>& options,
                                       bool relaunch = true) const {
        std::vector<std::string> arguments = {"--server", server.BaseUrl(), "--product-sku", kSku};
        arguments.insert(arguments.end(), options.begin(), options.end());
        // The recorder writes down argv[0] as well, so a successful restart is seen as exactly two
        // recorded arguments: the recorder's path and "relaunched".
        if (relaunch) arguments.insert(arguments.end(), {"--", RELAUNCH_RECORDER, "relaunched"});
        return arguments;
    }

    // The installed-version records and the cohort file both live below this folder. Removing it,
    // or the one file in it, is how a test turns the same home into a machine that has not run the
    // updater before.
    fs::path StateFolder() const { return Home() / ".local/state/updater"; }
    std::string InstalledRecord() const { return FileText(StateFolder() / "installed" / (std::string(kSku) + ".json")); }

    // The JSON object of `file` as Python's parser reads it, written back with sorted keys: types
    // and values, not spelling. "" when it is not exactly one JSON text.
    static std::string Parsed(const fs::path& file) {
        // Starts as a failure, so that only a status of 0 actually reported for the command lets
        // the text through. Python's error text is merged into the output and dropped with it;
        // json.load also fails on anything but white space after the first value, which is how a
        // second object is noticed.
        int status = -1;
        const std::string canonical =
            Shell("python3 -c 'import json, sys; print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))' " +
                      ShellQuote(file.string()) + " 2>&1",
                  &status);
        return status == 0 ? canonical : "";
    }

    // The parameters installed, latest and size are inserted as raw JSON, so a caller passes
    // "\"1.0\"" with its quotes, or "null". The channel and the reason get their quotes here.
    static std::string Report(const std::string& installed, const std::string& latest, bool update,
                              const std::string& reason, const std::string& size, const std::string& channel = "latest") {
        // The keys stand in alphabetical order, with a space after each colon and comma, because
        // json.dumps with sort_keys writes them so. A new key of the report has to be put at its
        // sorted place or every comparison fails.
        return "{\"channel\": \"" + channel + "\", \"installed\": " + installed + ", \"latest\": " + latest +
               ", \"reason\": \"" + reason + "\", \"signed\": false, \"size\": " + size +
               ", \"sku\": \"ABC-123\", \"update\": " + (update ? "true" : "false") + "}";
    }
};

}  // namespace

// Runs the same published release against four combinations of window or console and with or
// without a product to restart. Each must end with status 0, print a single line and leave the
// installer untouched.
TEST_F(ReleasePolicyEndToEndTest, UpToDateEndsBeforeAnyWindowOrDownloadAndStartsTheProductAgainWhenAsked) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 20000);
    const std::string filePath = Publish(server, kSku, "2.1.0.7", installer);
    server.ServeFile(filePath, installer);
    struct Case {
        const char* what;
        bool window;
        bool relaunch;
        std::string installed;
        std::string line;
    };
    const Case cases[] = {
        {"window, relaunch", true, true, "2.1.0.7", "ABC-123 is up to date (2.1.0.7).\n"},
        {"window, no relaunch", true, false, "2.1.0.7", "ABC-123 is up to date (2.1.0.7).\n"},
        {"console, relaunch", false, true, "3.0", "ABC-123 is up to date (3.0).\n"},
        {"console, no relaunch", false, false, "2.1.0.7", "ABC-123 is up to date (2.1.0.7).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.window && !HasDisplay()) continue;
        // The recorder's file outlasts a run. Without this, the file left by a case that restarts
        // the product would make the next one, which must not, fail.
        fs::remove(Record());
        server.ClearRequests();
        // Both branches of the conditional need the same type, so the window case names an empty
        // list through decltype. Empty means no change to the environment, which leaves the
        // display in place.
        auto process = Run(Arguments(server, {"--installed-version", c.installed}, c.relaunch),
                           c.window ? decltype(NoDisplay()){} : NoDisplay());
        ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
        EXPECT_EQ(WithoutLog(process->Err()), c.line);
        EXPECT_EQ(process->Out(), "");
        EXPECT_EQ(process->Err().find("Updater window shown"), std::string::npos) << "no window:\n" << process->Err();
        EXPECT_EQ(FileRequests(server, filePath), 0u) << "nothing is downloaded";
        EXPECT_EQ(fs::exists(Record()), c.relaunch) << process->Err();
        if (c.relaunch) {
            EXPECT_EQ(RecordedArguments(), (std::vector<std::string>{RELAUNCH_RECORDER, "relaunched"}));
        }
    }
    // This file is not cleared between the cases, so the one check covers all the runs above.
    EXPECT_EQ(FileText(InstallerRuns()), "");
    EXPECT_EQ(InstalledRecord(), "") << "nothing was installed, so nothing is recorded";
}

// Installs 2.0, then has the server offer 1.9. The record written by the first run is what the
// later runs are measured against; the flag then lets the older release through and the record
// moves down with it.
TEST_F(ReleasePolicyEndToEndTest, ReleaseOlderThanTheInstalledOneIsRefusedUntilADowngradeIsAllowed) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 20000);
    const std::string newPath = Publish(server, kSku, "2.0", installer);
    server.ServeFile(newPath, installer);
    auto first = Run(Arguments(server, {"--no-window"}));
    ASSERT_EQ(first->Wait(kRunTimeoutMs), 0) << first->Err();
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
    EXPECT_EQ(InstalledRecord(), "{\"product_sku\":\"ABC-123\",\"version\":\"2.0\"}\n");

    // The server now offers an older, equally well-formed release.
    const std::string oldPath = Publish(server, kSku, "1.9", installer);
    // Both releases carry the same installer bytes, so only the version can account for the
    // different outcome.
    server.ServeFile(oldPath, installer);
    const struct {
        const char* what;
        std::vector<std::string> options;
    } refused[] = {
        {"no version given (in the window mode when there is a display)", {}},
        {"the product says an even older version (a manual reinstall)", {"--no-window", "--installed-version", "1.5"}},
    };
    // In the second case the product claims 1.5, for which 1.9 would be an update. It is still
    // refused because the record says 2.0: the product's word does not lower the limit that the
    // record sets.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        fs::remove(Record());
        auto process = Run(Arguments(server, c.options));
        // A refusal ends with 1, unlike an up-to-date product, which ends with 0 and is started
        // again.
        EXPECT_EQ(process->Wait(kRunTimeoutMs), 1) << process->Err();
        EXPECT_NE(process->Err().find("Release 1.9 of ABC-123 is older than the installed 2.0; refused"),
                  std::string::npos)
            << process->Err();
        EXPECT_EQ(process->Err().find("Updater window shown"), std::string::npos) << process->Err();
        // The request for the 2.0 file is still in the server's list, so a count of zero depends
        // on the two releases having different paths.
        EXPECT_EQ(FileRequests(server, oldPath), 0u) << "nothing is downloaded";
        EXPECT_FALSE(fs::exists(Record())) << "the product is not started again";
    }
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");

    // Makes sure that the file found after this run comes from this run, even if an expectation in
    // the loop above failed and left one behind.
    fs::remove(Record());
    auto allowed = Run(Arguments(server, {"--no-window", "--allow-downgrade"}));
    ASSERT_EQ(allowed->Wait(kRunTimeoutMs), 0) << allowed->Err();
    EXPECT_NE(allowed->Err().find("Release 1.9 of ABC-123 is older than the installed 2.0; taken for this run "
                                  "(--allow-downgrade)"),
              std::string::npos)
        << allowed->Err();
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\nrun: [/VERYSILENT]\n");
    EXPECT_TRUE(fs::exists(Record()));
    EXPECT_EQ(InstalledRecord(), "{\"product_sku\":\"ABC-123\",\"version\":\"1.9\"}\n")
        << "the record says what is installed now";
}

// Follows one record through its life: written by the first installation, used as the installed
// version by later runs, outvoted by --installed-version in a check, and replaced when 1.1 is
// installed.
TEST_F(ReleasePolicyEndToEndTest, WithoutTheProductsWordTheRecordIsTheInstalledVersion) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 20000);
    const std::string firstPath = Publish(server, kSku, "1.0", installer);
    server.ServeFile(firstPath, installer);
    const std::string size = std::to_string(installer.size());

    // As the usage's example runs it: no --installed-version, twice.
    auto first = Run(Arguments(server, {"--no-window"}));
    ASSERT_EQ(first->Wait(kRunTimeoutMs), 0) << first->Err();
    EXPECT_EQ(InstalledRecord(), "{\"product_sku\":\"ABC-123\",\"version\":\"1.0\"}\n");
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> environment;
    };
    // Both cases pass the same arguments; the display alone decides between console and window
    // mode. An empty environment therefore also marks the case to skip when there is no display.
    const Case again[] = {{"console", NoDisplay()}, {"window mode (no window is shown)", {}}};
    for (const Case& c : again) {
        SCOPED_TRACE(c.what);
        if (c.environment.empty() && !HasDisplay()) continue;
        fs::remove(Record());
        auto process = Run(Arguments(server, {}), c.environment);
        ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
        EXPECT_EQ(WithoutLog(process->Err()), "ABC-123 is up to date (1.0).\n");
        EXPECT_EQ(process->Err().find("Updater window shown"), std::string::npos) << process->Err();
        EXPECT_EQ(RecordedArguments(), (std::vector<std::string>{RELAUNCH_RECORDER, "relaunched"}));
    }
    // The requests are not cleared in this test, so the count spans the first installation and the
    // repeated runs.
    EXPECT_EQ(FileRequests(server, firstPath), 1u) << "downloaded once";
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n") << "installed once";

    // --check says so; the product's own word still wins.
    const struct {
        const char* what;
        std::vector<std::string> options;
        std::string report;
    } checks[] = {
        {"the record", {}, Report("\"1.0\"", "\"1.0\"", false, "up-to-date", size)},
        {"the product's word", {"--installed-version", "0.9"}, Report("\"0.9\"", "\"1.0\"", true, "newer", size)},
    };
    // With the product's word 0.9 the release 1.0 is newer, and it is not older than the recorded
    // 1.0 either, so the report offers it. Without that word the record's 1.0 equals the release
    // and there is no update.
    for (const auto& c : checks) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = {"--check"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        auto process = Run(Arguments(server, options, false));
        ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
        EXPECT_EQ(Parsed(m_dir / "stdout.txt"), c.report) << process->Out();
    }

    // A newer release is taken, and the record follows it.
    const std::string nextPath = Publish(server, kSku, "1.1", installer);
    server.ServeFile(nextPath, installer);
    // The check comes before the installing run and still reports 1.0 as installed. As it changes
    // nothing, the run after it finds the same state and takes 1.1.
    auto check = Run(Arguments(server, {"--check"}, false));
    ASSERT_EQ(check->Wait(kRunTimeoutMs), 0) << check->Err();
    EXPECT_EQ(Parsed(m_dir / "stdout.txt"), Report("\"1.0\"", "\"1.1\"", true, "newer", size));
    auto next = Run(Arguments(server, {"--no-window"}));
    ASSERT_EQ(next->Wait(kRunTimeoutMs), 0) << next->Err();
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\nrun: [/VERYSILENT]\n");
    EXPECT_EQ(InstalledRecord(), "{\"product_sku\":\"ABC-123\",\"version\":\"1.1\"}\n");
}

// An unusable record must not block an update: the run warns, goes on as if there were none, and
// puts a regular file with the new version in its place.
TEST_F(ReleasePolicyEndToEndTest, RecordBrokenBetweenRunsWarnsAndIsReplacedByTheNextInstallation) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 20000);
    server.ServeFile(Publish(server, kSku, "1.9", installer), installer);
    const fs::path record = StateFolder() / "installed" / (std::string(kSku) + ".json");
    const fs::path outside = m_dir / "outside.json";
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"cut short", [&] { Velmora::TestSupport::WriteFile(record, "{\"product_sku\": \"ABC-123\", \"vers"); }},
        {"a link to a record elsewhere",
         [&] {
             // The target names 2.4, above the published 1.9. Were the link followed, the release
             // would be refused as a downgrade and the run would end with 1, so the status 0 below
             // shows that the target's version was not used.
             Velmora::TestSupport::WriteFile(outside, "{\"product_sku\": \"ABC-123\", \"version\": \"2.4\"}");
             fs::create_symlink(outside, record);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes a planted link itself, not the file it points to. The parent folder has to be
        // made again before planting, as neither writing the file nor creating the link can do
        // without it.
        fs::remove_all(StateFolder());
        fs::create_directories(record.parent_path());
        c.plant();
        // Read after planting, since the second case writes the outside file itself. In the first
        // case the file does not exist yet and both readings are empty.
        const std::string outsideBefore = FileText(outside);
        auto process = Run(Arguments(server, {"--no-window"}));
        ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
        EXPECT_NE(process->Err().find("| warning | Installed-version record not usable ("), std::string::npos)
            << "a warning, seen at the default log level:\n" << process->Err();
        // symlink_status looks at the entry itself. A plain is_regular_file(record) would follow a
        // surviving link and accept its target.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
        EXPECT_EQ(InstalledRecord(), "{\"product_sku\":\"ABC-123\",\"version\":\"1.9\"}\n");
        EXPECT_EQ(FileText(outside), outsideBefore) << "a link's target is never written";
    }
}

// Five checks against one release, each with status 0 and a report, including the channel that
// offers nothing. The two runs after them show the other side: status 1 and empty standard output
// when there is no answer or the arguments are wrong.
TEST_F(ReleasePolicyEndToEndTest, CheckPrintsOneJsonObjectOnStandardOutputAndChangesNothing) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 20000);
    const std::string filePath = Publish(server, kSku, "2.1.0.7", installer);
    server.ServeFile(filePath, installer);
    const std::string size = std::to_string(installer.size());
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<std::pair<std::string, std::string>> environment;
        std::string report;
    };
    const Case cases[] = {
        {"an update is there", {}, {}, Report("null", "\"2.1.0.7\"", true, "newer", size)},
        {"up to date", {"--installed-version", "2.1.0.7"}, {},
         Report("\"2.1.0.7\"", "\"2.1.0.7\"", false, "up-to-date", size)},
        {"an update, at log level debug", {"--installed-version", "2.1"}, {{"UPDATER_LOG_LEVEL", "debug"}},
         Report("\"2.1\"", "\"2.1.0.7\"", true, "newer", size)},
        {"in the window mode's place", {"--installed-version", "2.1"}, {}, Report("\"2.1\"", "\"2.1.0.7\"", true,
                                                                              "newer", size)},
        {"a channel with nothing published", {"--channel", "beta"}, {},
         Report("null", "null", false, "not-offered", "null", "beta")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(Record());
        server.ClearRequests();
        std::vector<std::string> options = {"--check"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        // A product to restart is passed on purpose of the check further down: the check mode has
        // to leave it alone even when the command line names one.
        auto process = Run(Arguments(server, options), c.environment);
        ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
        EXPECT_EQ(Parsed(m_dir / "stdout.txt"), c.report) << process->Out();
        const std::string out = process->Out();
        // The first line break has to be the last character. Empty output would also pass here, as
        // both sides become npos; the next line, which wants a leading brace, rules that out.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line:\n" << out;
        EXPECT_EQ(out.rfind("{", 0), 0u) << out;
        EXPECT_EQ(FileRequests(server, filePath), 0u) << "nothing is downloaded";
        EXPECT_FALSE(fs::exists(Record())) << "nothing is started";
        EXPECT_EQ(process->Err().find("Updater window shown"), std::string::npos) << process->Err();
        EXPECT_FALSE(fs::exists(Downloads() / "ProductSetup.sh"));
    }
    EXPECT_EQ(InstalledRecord(), "");

    const Velmora::TestSupport::ClosedPort closed;
    auto unreachable = Run({"--check", "--server", "http://" + closed.HostPort(), "--product-sku", kSku});
    EXPECT_EQ(unreachable->Wait(kRunTimeoutMs), 1) << unreachable->Err();
    EXPECT_EQ(unreachable->Out(), "") << "no report without an answer";
    EXPECT_NE(unreachable->Err().find("Could not connect to resources server."), std::string::npos);

    // Only the capital letter sets this name apart from the "beta" accepted above, where an
    // unpublished channel is still a valid question with a report as its answer.
    auto badChannel = Run({"--check", "--server", server.BaseUrl(), "--product-sku", kSku, "--channel", "Beta"});
    EXPECT_EQ(badChannel->Wait(kRunTimeoutMs), 1) << "a usage error of the check mode";
    EXPECT_EQ(badChannel->Out(), "");
    EXPECT_NE(badChannel->Err().find("updater: --channel needs a name"), std::string::npos) << badChannel->Err();
}

// A release's version is read by the rule --installed-version follows: a sign, a fifth part or
// thousands of digits make no version, and such a release is not offered (nothing downloaded,
// nothing recorded), with the reason in the log; the check mode says "not-offered".
TEST_F(ReleasePolicyEndToEndTest, AReleaseVersionOutsideTheCommandLinesRuleIsNotOffered) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 20000);
    const std::string filePath = Publish(server, kSku, "2.1.0.7", installer);
    server.ServeFile(filePath, installer);
    const std::string answerPath = std::string("/api/resources/soft/") + kSku + "/windows/latest";
    // The answer path begins with a slash, and this join counts on Boost appending it to the
    // folder. With std::filesystem the absolute right side would replace the left one and the text
    // would not be found.
    const std::string published = FileText(m_dir / "www" / answerPath);
    for (const std::string& version : {std::string("-1.0"), "6.0.0.0." + std::string(5000, '9'), std::string("1.2.3.4.5")}) {
        SCOPED_TRACE(version.substr(0, 16));
        std::string body = published;
        const auto at = body.find("\"2.1.0.7\"");
        ASSERT_NE(at, std::string::npos) << body;
        body.replace(at, 9, "\"" + version + "\"");
        TestServer::Response answer;
        answer.body = body;
        answer.headers.push_back({"Content-Type", "application/json"});
        server.SetResponse(answerPath, answer);
        fs::remove_all(StateFolder());
        fs::remove(Record());

        auto process = Run(Arguments(server, {"--no-window"}));
        EXPECT_EQ(process->Wait(kRunTimeoutMs), 1) << process->Err();
        // Only the first 16 characters are compared and no closing quote is expected, so the match
        // holds however the message treats the 5000 digits.
        EXPECT_NE(process->Err().find("Release of ABC-123 offered with an unreadable version '" + version.substr(0, 16)),
                  std::string::npos)
            << process->Err().substr(0, 4000);
        EXPECT_EQ(FileRequests(server, filePath), 0u) << "nothing is downloaded";
        EXPECT_FALSE(fs::exists(Record())) << "nothing is started";
        EXPECT_FALSE(fs::exists(StateFolder() / "installed")) << "nothing is recorded";

        // The same answer that ends an installing run with 1 is an ordinary result for the check
        // mode, which ends with 0.
        auto check = Run(Arguments(server, {"--check"}, false));
        ASSERT_EQ(check->Wait(kRunTimeoutMs), 0) << check->Err();
        EXPECT_NE(check->Out().find("\"reason\": \"not-offered\""), std::string::npos) << check->Out();
    }
}

// The report's texts take the console's escapes: an 8-bit CSI and a right-to-left override in a
// SKU reach standard output as \u009b and \u202e, never raw.
TEST_F(ReleasePolicyEndToEndTest, CheckEscapesTheControlsTheConsoleEscapes) {
    TestServer server;
    // The literal is split because a \x escape takes in every hex digit that follows: "31" and
    // "CD" would otherwise become part of the bytes before them. The bytes are the UTF-8 forms of
    // U+009B and U+202E.
    const std::string sku = "AB\xc2\x9b" "31m\xe2\x80\xae" "CD";
    auto process = Run({"--check", "--server", server.BaseUrl(), "--product-sku", sku});
    ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
    const std::string out = process->Out();
    EXPECT_EQ(out.rfind("{\"sku\": \"AB\\u009b31m\\u202eCD\", ", 0), 0u) << out;
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(out.find("\xe2\x80\xae"), std::string::npos);
    EXPECT_NE(Parsed(m_dir / "stdout.txt"), "") << "one valid JSON object";
}

// Each pass of the loop is a new machine asking once with --check, and its report must be one of
// two texts. One cohort found outside the rollout is kept and given to a real run at the end.
TEST_F(ReleasePolicyEndToEndTest, HalfARolloutReachesAboutHalfOfTwoHundredFreshMachines) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 20000);
    const std::string filePath = Publish(server, kSku, "2.1.0.7", installer, "ProductSetup.sh", "--rollout 50");
    server.ServeFile(filePath, installer);
    const std::string size = std::to_string(installer.size());
    const std::string in = Report("null", "\"2.1.0.7\"", true, "newer", size);
    const std::string out = Report("null", "\"2.1.0.7\"", false, "not-in-rollout", size);

    const int machines = 200;
    int taken = 0;
    std::string outsideCohort;
    std::map<std::string, std::string> parsed;  // each output text the parser has read
    for (int machine = 0; machine < machines; ++machine) {
        // Without the file the next run draws a new cohort and writes it, which is what makes it a
        // fresh machine. The server and the release stay the same for all passes.
        fs::remove(StateFolder() / "cohort");
        auto process = Run(Arguments(server, {"--check"}, false));
        ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
        auto known = parsed.find(process->Out());
        // Equal output parses to equal text, so Python is started once for each distinct output
        // instead of two hundred times.
        if (known == parsed.end()) known = parsed.emplace(process->Out(), Parsed(m_dir / "stdout.txt")).first;
        const std::string report = known->second;
        ASSERT_TRUE(report == in || report == out) << report;
        if (report == in) {
            ++taken;
        } else if (outsideCohort.empty()) {
            // The whole text is kept, not just the 16 characters compared below, so that the file
            // can be put back exactly as the updater wrote it.
            outsideCohort = FileText(StateFolder() / "cohort");
        }
        // The cohort reaches no request and no log line.
        const std::string cohort = FileText(StateFolder() / "cohort").substr(0, 16);
        // A shorter text could turn up in a log line or a URL by chance, so the full length is
        // required before searching for it.
        ASSERT_EQ(cohort.size(), 16u);
        EXPECT_EQ(process->Err().find(cohort), std::string::npos) << process->Err();
        for (const auto& request : server.Requests()) {
            EXPECT_EQ(request.target.find(cohort), std::string::npos) << request.target;
        }
    }
    // A fair hash gives 100 +- 7 (one standard deviation); 70..130 is more than four of them.
    EXPECT_GE(taken, 70) << taken << " of " << machines;
    EXPECT_LE(taken, 130) << taken << " of " << machines;
    EXPECT_EQ(FileRequests(server, filePath), 0u);

    // A machine outside the rollout is up to date: no download, and the log says why.
    ASSERT_FALSE(outsideCohort.empty());
    // The last machine of the loop may have been inside the rollout; putting back a cohort known
    // to be outside makes the outcome of the next run certain.
    Velmora::TestSupport::WriteFile(StateFolder() / "cohort", outsideCohort);
    fs::permissions(StateFolder() / "cohort", fs::owner_read | fs::owner_write);
    auto process = Run(Arguments(server, {"--no-window"}));
    ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
    // No version in brackets this time: the checks recorded nothing and the command line gives
    // none, so there is no installed version to name.
    EXPECT_EQ(WithoutLog(process->Err()), "ABC-123 is up to date.\n");
    EXPECT_NE(process->Err().find("ABC-123 is not yet in the rollout of 2.1.0.7 (50 %)"), std::string::npos)
        << process->Err();
    // The checks above were given no product to start, so this file can only come from the last
    // run: being outside the rollout still starts the product again.
    EXPECT_TRUE(fs::exists(Record()));
    EXPECT_EQ(FileRequests(server, filePath), 0u);
}
