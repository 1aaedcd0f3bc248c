// The decisions of the updater for each state of its product: sequences of product-changed
// events and poll ticks, and after each step the action asked for and what the user sees.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "UpdateFlow.h"
#include "release/ProductState.h"

namespace {

using Velmora::Updater::UpdateFlow;
using Action = UpdateFlow::Action;
namespace S = Velmora::UpdateManager;

const std::string kDownloading = UpdateFlow::kDownloading;
const std::string kInstalling = UpdateFlow::kInstalling;
const std::string kUpdateFailed = UpdateFlow::kUpdateFailed;
const std::string kInstallFailed = UpdateFlow::kInstallFailed;

// Selects the call made for a step: Event and Tick go to OnEvent and OnTick, Missing to OnEvent
// with `found` false, Failure to OnFailure, and Progress and Complete to OnDownloadProgress with
// its last argument false or true.
enum class Kind { Event, Tick, Failure, Missing, Progress, Complete };

// One input together with the complete outcome expected after it, so a step also proves what must
// not change. A progress of -1.0 means that there is no figure.
struct Step {
    Kind kind;
    std::int32_t state;
    double download;  // the downloader's progress
    double install;   // the installer's progress
    // Expected after the step.
    Action action;
    // Steps of kind Failure, Progress and Complete call methods whose result is not read, so they
    // have to expect Action::None.
    std::string message;
    double progress;
    bool buttons;
    bool finished;
    bool relaunch;
    // This and the next field have defaults because the shorthands fill the struct only up to
    // `relaunch`; Afresh and OfDelta set them afterwards.
    int freshStarts = 0;  // the downloader's count of partial files given up for byte 0
    bool delta = false;   // the download is a delta update
};

// Shorthands: an event or a tick with the view expected after it.
Step Ev(std::int32_t state, double download, Action action, const std::string& message, double progress,
        bool finished = false, bool relaunch = false, bool buttons = false, double install = -1.0) {
    // The optional arguments run finished, relaunch, buttons, install, which is not the order Tk
    // uses. Mixing up the flags still compiles.
    return {Kind::Event, state, download, install, action, message, progress, buttons, finished, relaunch};
}
// The optional arguments run finished, buttons, install, action, and relaunch is fixed to false.
// In the first case "0.4, false, false, 0.4" thus means: bar at 0.4, not finished, no buttons,
// installer at 0.4.
Step Tk(std::int32_t state, double download, const std::string& message, double progress, bool finished = false,
        bool buttons = false, double install = -1.0, Action action = Action::None) {
    return {Kind::Tick, state, download, install, action, message, progress, buttons, finished, false};
}
// A stop (paused or interrupted) at `download`, answered by a resume; the view keeps `shown`.
Step Resume(std::int32_t state, double download, double shown) {
    // `shown` is separate from `download` because a stop does not move the bar: stopping at 0.3
    // with nothing reported before still shows 0.0.
    return Ev(state, download, Action::ResumeDownload, kDownloading, shown);
}
// The step with the downloader having started afresh `count` times so far.
Step Afresh(Step step, int count) {
    // The count is a running total, not an event, so each step after a fresh start has to carry it
    // too. The step comes in by value, and only the copy is changed.
    step.freshStarts = count;
    return step;
}

// The step with a delta update's patch being downloaded.
Step OfDelta(Step step) {
    step.delta = true;
    return step;
}

// A sequence fed to one flow. `alreadyDone` and `leftover` go to Started: the share of the release
// already there, and whether it is a partial file from an earlier run.
struct Case {
    const char* what;
    double alreadyDone;
    bool leftover;
    std::vector<Step> steps;
};

std::vector<Case> Cases() {
    std::vector<Case> cases;

    // The bar passes from the downloader's 0.6 to no figure when the installation is asked for,
    // then to the installer's own 0.4, where it stays. The UpdateNeeded at the end must not turn a
    // finished installation into a failure.
    cases.push_back({"complete update: download, silent install, remove the installer and relaunch", 0.0, false,
                     {Ev(S::DownloadInProgress, 0.1, Action::None, kDownloading, 0.1),
                      Tk(S::DownloadInProgress, 0.6, kDownloading, 0.6),
                      Ev(S::InstallerAvailable, 1.0, Action::InstallSilently, kInstalling, -1.0),
                      Ev(S::InstallerAvailable, 1.0, Action::None, kInstalling, -1.0),  // asked once only
                      Ev(S::InstallerStart, 1.0, Action::ReportUnhandled, kInstalling, -1.0),
                      Ev(S::InstallInProgress, 1.0, Action::None, kInstalling, -1.0),
                      Tk(S::InstallInProgress, 1.0, kInstalling, 0.4, false, false, 0.4),
                      // Ends at once; the message stays, nothing is asked again.
                      Ev(S::InstallComplete, 1.0, Action::RemoveInstaller, kInstalling, 0.4, true, true),
                      Ev(S::InstallComplete, 1.0, Action::None, kInstalling, 0.4, true, true),
                      Ev(S::UpdateNeeded, 0.0, Action::None, kInstalling, 0.4, true, true)}});

    std::vector<Step> noProgress;
    // Paused and interrupted alternate (three of the first, two of the second) to show that both
    // draw on the same five resumes.
    for (int i = 0; i < 5; ++i) {
        noProgress.push_back(Resume(i % 2 == 0 ? S::DownloadPaused : S::DownloadInterrupted, 0.0, 0.0));
    }
    noProgress.push_back(Ev(S::DownloadInterrupted, 0.0, Action::None, kUpdateFailed, 0.0, true));
    // A stop after the end asks for nothing, so a failed update is not resumed by a late event.
    noProgress.push_back(Ev(S::DownloadPaused, 0.0, Action::None, kUpdateFailed, 0.0, true));
    cases.push_back({"six stops without progress: five resumes, then the update fails", 0.0, false, noProgress});

    std::vector<Step> eight;
    // The stops lie at 0.1, 0.2 and so on up to 0.8, each beyond the one before, so the count
    // restarts every time and eight resumes pass where five without progress would be the limit.
    for (int i = 1; i <= 8; ++i) eight.push_back(Resume(S::DownloadInterrupted, i * 0.1, 0.0));
    eight.push_back(Ev(S::InstallerAvailable, 1.0, Action::InstallSilently, kInstalling, -1.0));
    eight.push_back(Ev(S::InstallComplete, 1.0, Action::RemoveInstaller, kInstalling, -1.0, true, true));
    cases.push_back({"eight interruptions, each after progress: installed", 0.0, false, eight});

    std::vector<Step> stall;
    // Traced: 0.3 beats 0 and is resume one, and four more at 0.3 make five. Then 0.35 beats 0.3
    // and is one again, and four at 0.2 make five. The last stop at 0.34 is above the previous 0.2
    // but below the furthest 0.35, so it is the sixth and fails the update.
    stall.push_back(Resume(S::DownloadInterrupted, 0.3, 0.0));  // got further than before: a new count
    for (int i = 0; i < 4; ++i) stall.push_back(Resume(S::DownloadInterrupted, 0.3, 0.0));
    stall.push_back(Resume(S::DownloadInterrupted, 0.35, 0.0));  // further again
    for (int i = 0; i < 4; ++i) stall.push_back(Resume(S::DownloadInterrupted, 0.2, 0.0));  // went back
    stall.push_back(Ev(S::DownloadInterrupted, 0.34, Action::None, kUpdateFailed, 0.0, true));
    cases.push_back({"progress counts only beyond the furthest stop so far", 0.0, false, stall});

    std::vector<Step> inProgress;
    // Five pauses at 0.0 use up the resumes. The in-progress report gives them back although it
    // too stands at 0.0, so the sixth pause is resumed instead of failing the update.
    for (int i = 0; i < 5; ++i) inProgress.push_back(Resume(S::DownloadPaused, 0.0, 0.0));
    inProgress.push_back(Ev(S::DownloadInProgress, 0.0, Action::None, kDownloading, 0.0));
    inProgress.push_back(Resume(S::DownloadPaused, 0.0, 0.0));
    cases.push_back({"a download-in-progress report starts a new count", 0.0, false, inProgress});

    cases.push_back({"download error before the installation: the update fails", 0.0, false,
                     {Ev(S::DownloadInProgress, 0.5, Action::None, kDownloading, 0.5),
                      Ev(S::DownloadError, 0.5, Action::None, kUpdateFailed, 0.0, true)}});
    // Also shows that a failure is final: the later in-progress event at 0.7 brings back neither
    // the bar nor the downloading message.
    cases.push_back({"the poll's error branch does what the event's does", 0.0, false,
                     {Tk(S::DownloadInProgress, 0.5, kDownloading, 0.5),
                      Tk(S::Error, 0.5, kUpdateFailed, 0.0, true),
                      Ev(S::DownloadInProgress, 0.7, Action::None, kUpdateFailed, 0.0, true)}});

    // A failed installation does not finish the flow, as the user still has the buttons. A second
    // InstallerAvailable must not start another silent run, but if the installer is then seen
    // running and completing, the flow follows it to the normal end. The buttons stay in the view
    // throughout.
    cases.push_back({"failed installation: the buttons, then the installer's own run", 0.0, false,
                     {Ev(S::InstallerAvailable, 1.0, Action::InstallSilently, kInstalling, -1.0),
                      Ev(S::Error, 1.0, Action::None, kInstallFailed, 0.0, false, false, true),
                      Tk(S::Error, 1.0, kInstallFailed, 0.0, false, true),
                      Ev(S::InstallerAvailable, 1.0, Action::None, kInstallFailed, 0.0, false, false, true),
                      Ev(S::InstallInProgress, 1.0, Action::None, kInstalling, 0.0, false, false, true),
                      Ev(S::InstallComplete, 1.0, Action::RemoveInstaller, kInstalling, 0.0, true, true, true)}});
    // Compare the case above: after the installation was asked for, Error leaves the flow open
    // with buttons, while UpdateNeeded means there is no installer left to run, so the flow
    // finishes.
    cases.push_back({"an installer removed by its check at install time: the update fails, nothing waits", 0.0, false,
                     {Ev(S::InstallerAvailable, 1.0, Action::InstallSilently, kInstalling, -1.0),
                      Ev(S::InstallInProgress, 1.0, Action::None, kInstalling, -1.0),
                      Ev(S::UpdateNeeded, 0.0, Action::None, kUpdateFailed, 0.0, true)}});
    // The stage decides the message, not the state's name: the same DownloadError before the
    // installation gives "update failed" and no buttons.
    cases.push_back({"download error after the installation was asked for: install failed", 0.0, false,
                     {Ev(S::InstallerAvailable, 1.0, Action::InstallSilently, kInstalling, -1.0),
                      Tk(S::DownloadError, 1.0, kInstallFailed, 0.0, false, true)}});

    // The bar starts at the 0.5 already there, and a stop at 0.5 is no progress. The failed check
    // at 1.0 may be due to the old part, so it earns one restart from 0.0; when the new download
    // fails as well, the update fails.
    cases.push_back({"a partial file of an earlier run gets one fresh download when it fails its check", 0.5, true,
                     {Resume(S::DownloadInterrupted, 0.5, 0.5),  // not beyond what was there: counts
                      Ev(S::DownloadError, 1.0, Action::RestartDownload, kDownloading, 0.0),
                      Ev(S::DownloadInProgress, 0.1, Action::None, kDownloading, 0.1),
                      Ev(S::DownloadError, 1.0, Action::None, kUpdateFailed, 0.0, true)}});
    // A leftover as long as the release (or refused with 416) is downloaded again from byte 0 by
    // the downloader, once in a run: the stops after it are measured from 0, and only once.
    std::vector<Step> afresh;
    // Started with 1.0 already done, so without a new baseline every stop here would count as no
    // progress and the sixth would fail. Measured from 0 instead, 0.2, 0.4 and 0.6 are each
    // progress; four more at 0.6 bring the count to five, and the next stop fails. Applying the
    // baseline again at each step would make the resumes endless.
    for (const double at : {0.2, 0.4, 0.6}) afresh.push_back(Afresh(Resume(S::DownloadInterrupted, at, 1.0), 1));
    for (int i = 0; i < 4; ++i) afresh.push_back(Afresh(Resume(S::DownloadInterrupted, 0.6, 1.0), 1));
    afresh.push_back(Afresh(Ev(S::DownloadInterrupted, 0.6, Action::None, kUpdateFailed, 0.0, true), 1));
    cases.push_back({"a leftover downloaded afresh is measured from byte 0, and only once", 1.0, true, afresh});
    // The downloader's own fresh start uses up the one restart a leftover is granted, so the error
    // fails the update although `leftover` is true.
    cases.push_back({"after a fresh download from byte 0, a failed check is not downloaded again", 0.9, true,
                     {Afresh(Ev(S::DownloadInProgress, 0.1, Action::None, kDownloading, 0.1), 1),
                      Afresh(Ev(S::DownloadError, 1.0, Action::None, kUpdateFailed, 0.0, true), 1)}});

    // The patch of a delta update that keeps stopping gives way to the whole release, once: the
    // whole release is measured from 0 and has resumes of its own, and then the update fails.
    std::vector<Step> delta;
    // Five resumes at 0.3, and the sixth stop asks for the whole release where a normal download
    // would fail. The steps after it drop the delta mark and carry a fresh start. Their 0.05 lies
    // below the patch's 0.3, yet five more resumes are granted before the sixth stop fails, now
    // without a fallback.
    for (int i = 0; i < 5; ++i) delta.push_back(OfDelta(Resume(S::DownloadInterrupted, 0.3, 0.0)));
    delta.push_back(OfDelta(Ev(S::DownloadInterrupted, 0.3, Action::FallBackToFullDownload, kDownloading, 0.0)));
    delta.push_back(Afresh(Ev(S::DownloadInProgress, 0.05, Action::None, kDownloading, 0.05), 1));
    for (int i = 0; i < 5; ++i) delta.push_back(Afresh(Resume(S::DownloadInterrupted, 0.05, 0.05), 1));
    delta.push_back(Afresh(Ev(S::DownloadInterrupted, 0.05, Action::None, kUpdateFailed, 0.0, true), 1));
    cases.push_back({"a patch that stops beyond the resume rules falls back to the whole release, once", 0.0, false,
                     delta});

    // With no leftover there is no old part to blame, so the restart of the leftover case is not
    // offered.
    cases.push_back({"a fresh download that fails its check is not downloaded again", 0.0, false,
                     {Ev(S::DownloadError, 1.0, Action::None, kUpdateFailed, 0.0, true)}});

    // The last step is a tick and expects no action: an event with InstallerStart is reported as
    // unhandled, while the poll passes over the same state silently.
    cases.push_back({"states with no action are reported and change nothing", 0.0, false,
                     {Ev(S::Unknown, 0.0, Action::ReportUnhandled, kDownloading, 0.0),
                      Ev(S::UpToDate, 0.0, Action::ReportUnhandled, kDownloading, 0.0),
                      Ev(S::UnsupportedOS, 0.0, Action::ReportUnhandled, kDownloading, 0.0),
                      Tk(S::InstallerStart, 0.0, kDownloading, 0.0)}});

    Step missing = Ev(0, 0.0, Action::ReportMissing, kUpdateFailed, 0.0, true);
    // Ev always sets Kind::Event, so the special steps are built with it for their expected view
    // and given their own kind afterwards.
    missing.kind = Kind::Missing;
    cases.push_back({"a missing record fails the update", 0.0, false, {missing}});

    Step failure = Ev(0, 0.0, Action::None, kUpdateFailed, 0.0, true);
    failure.kind = Kind::Failure;
    // The same call as in `failure`, but expected after the installation was asked for: the
    // install message with buttons, and the flow not finished.
    Step installFailure = Ev(0, 0.0, Action::None, kInstallFailed, 0.0, false, false, true);
    installFailure.kind = Kind::Failure;
    cases.push_back({"an operation that threw before the installation", 0.0, false, {failure}});

    Step progress = Ev(0, 0.3, Action::None, kDownloading, 0.3);
    progress.kind = Kind::Progress;
    // Reports 0.3 yet expects 1.0: the completion flag moves the bar to the end whatever the
    // figure says.
    Step complete = Ev(0, 0.3, Action::None, kDownloading, 1.0);
    complete.kind = Kind::Complete;
    // A download report that arrives once the installation has been asked for must leave the view
    // alone, or the bar would jump back to 0.5.
    Step late = Ev(0, 0.5, Action::None, kInstalling, -1.0);
    late.kind = Kind::Progress;
    cases.push_back({"download reports move the bar, the last one to the end, until the installation", 0.0, false,
                     {progress, complete, Ev(S::InstallerAvailable, 1.0, Action::InstallSilently, kInstalling, -1.0),
                      late}});
    cases.push_back({"an operation that threw after the installation was asked for", 0.0, false,
                     {Ev(S::InstallerAvailable, 1.0, Action::InstallSilently, kInstalling, -1.0), installFailure}});
    return cases;
}

TEST(UpdateFlowTest, EachStepGivesItsActionAndView) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        UpdateFlow flow;
        // Comes before any step, as it sets the starting point from which progress, resumes and
        // the single restart are judged.
        flow.Started(c.alreadyDone, c.leftover);
        EXPECT_EQ(flow.GetView().message, kDownloading);
        int index = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(index++) + ", state " + std::to_string(step.state));
            // Built anew for each step, so `found` returns to its default after a Missing step and
            // no value leaks from one step into the next.
            UpdateFlow::Observation product;
            product.state = step.state;
            product.downloadProgress = step.download;
            product.installProgress = step.install;
            product.freshStarts = step.freshStarts;
            product.delta = step.delta;
            Action action = Action::None;
            switch (step.kind) {
                case Kind::Event:
                    action = flow.OnEvent(product);
                    break;
                case Kind::Tick:
                    action = flow.OnTick(product);
                    break;
                case Kind::Missing:
                    product.found = false;
                    action = flow.OnEvent(product);
                    break;
                case Kind::Failure:
                    flow.OnFailure();
                    break;
                case Kind::Progress:
                case Kind::Complete:
                    flow.OnDownloadProgress(step.download, step.kind == Kind::Complete);
                    break;
            }
            // Compared as integers so that a failure prints readable numbers for the enum.
            EXPECT_EQ(static_cast<int>(action), static_cast<int>(step.action));
            EXPECT_EQ(flow.GetView().message, step.message);
            EXPECT_DOUBLE_EQ(flow.GetView().progress, step.progress);
            EXPECT_EQ(flow.GetView().buttons, step.buttons);
            EXPECT_EQ(flow.Finished(), step.finished);
            EXPECT_EQ(flow.Relaunch(), step.relaunch);
        }
    }
}

// "Update failed." says why, in a line of its own; "Install failed." and the other views say
// nothing more.
TEST(UpdateFlowTest, AFailedUpdateSaysWhy) {
    using Failure = Velmora::UpdateManager::DownloadFailure;
    // Hides the outer Case inside this test. Only state and failure are given; the progress
    // figures stay at the Observation's defaults.
    struct Case {
        const char* what;
        std::vector<std::pair<std::int32_t, Failure>> events;  // product-changed events, in turn
        std::string reason;
    };
    // Six equal stops are the fewest that end the update: five are resumed and the sixth fails.
    // The two lists differ only in the failure reported, which is what turns "cut off" into the
    // server's reason.
    std::vector<std::pair<std::int32_t, Failure>> cutOff(6, {S::DownloadInterrupted, Failure::None});
    std::vector<std::pair<std::int32_t, Failure>> serverOnResume(6, {S::DownloadInterrupted, Failure::ServerError});
    // The reason depends on stage as well as on the failure code. UpdateNeeded after
    // InstallerAvailable gives the checks' reason although the code is None, and Failure::Checks
    // during a running download gives no reason at all.
    const Case cases[] = {
        {"cut off six times without progress", cutOff, UpdateFlow::kReasonCutOff},
        {"the resumes answered with errors", serverOnResume, UpdateFlow::kReasonServer},
        {"the checksum does not match", {{S::DownloadError, Failure::Checks}}, UpdateFlow::kReasonChecks},
        {"the disk is full", {{S::DownloadError, Failure::NoSpace}}, UpdateFlow::kReasonNoSpace},
        {"the server answers 404", {{S::DownloadError, Failure::ServerError}}, UpdateFlow::kReasonServer},
        {"any other error", {{S::Error, Failure::None}}, UpdateFlow::kReasonOther},
        {"the installer refused by its check at install time",
         {{S::InstallerAvailable, Failure::None}, {S::UpdateNeeded, Failure::None}}, UpdateFlow::kReasonChecks},
        {"the installer fails: no reason, the buttons",
         {{S::InstallerAvailable, Failure::None}, {S::Error, Failure::None}}, ""},
        {"downloading: no reason", {{S::DownloadInProgress, Failure::Checks}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateFlow flow;
        flow.Started(0.0, false);
        for (const auto& [state, failure] : c.events) {
            UpdateFlow::Observation product;
            product.state = state;
            product.failure = failure;
            flow.OnEvent(product);
        }
        EXPECT_EQ(flow.GetView().reason, c.reason);
        // A reason goes with a failed update and nothing else: a failed installation has its own
        // message and does not count as UpdateFailed.
        EXPECT_EQ(flow.UpdateFailed(), !c.reason.empty());
        if (!c.reason.empty()) {
            EXPECT_EQ(flow.GetView().message, kUpdateFailed);
        }
    }

    // The two ways to fail without a failure code from the product, a missing record and an
    // operation that threw, both end in the general reason.
    UpdateFlow missing;
    missing.Started(0.0, false);
    UpdateFlow::Observation gone;
    gone.found = false;
    missing.OnTick(gone);
    EXPECT_EQ(missing.GetView().reason, UpdateFlow::kReasonOther);
    UpdateFlow threw;
    threw.Started(0.0, false);
    threw.OnFailure();
    EXPECT_EQ(threw.GetView().reason, UpdateFlow::kReasonOther);
}

// While the installer runs without a figure of its own, the view says the work goes on; the
// window can tell an installation under way from its end.
TEST(UpdateFlowTest, AnInstallationWithoutAFigureIsBusyUntilItEnds) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::int32_t, double>> events;  // state, the installer's progress
        bool busy;
        bool installing;
    };
    // `busy` needs a running installation without a figure: the installer's 0.4 clears it while
    // `installing` stays true. The end of the installation, good or bad, clears both.
    const Case cases[] = {
        {"downloading", {{S::DownloadInProgress, -1.0}}, false, false},
        {"installation asked for", {{S::InstallerAvailable, -1.0}}, true, true},
        {"installer running", {{S::InstallerAvailable, -1.0}, {S::InstallInProgress, -1.0}}, true, true},
        {"installer with a figure", {{S::InstallerAvailable, -1.0}, {S::InstallInProgress, 0.4}}, false, true},
        {"installed", {{S::InstallerAvailable, -1.0}, {S::InstallComplete, -1.0}}, false, false},
        {"install failed", {{S::InstallerAvailable, -1.0}, {S::Error, -1.0}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateFlow flow;
        flow.Started(0.0, false);
        for (const auto& [state, install] : c.events) {
            UpdateFlow::Observation product;
            product.state = state;
            // The download's figure is complete in every case, including the one still
            // downloading, so `busy` cannot be taken from it.
            product.downloadProgress = 1.0;
            product.installProgress = install;
            flow.OnEvent(product);
        }
        EXPECT_EQ(flow.GetView().busy, c.busy);
        EXPECT_EQ(flow.Installing(), c.installing);
    }
}

TEST(UpdateFlowTest, ATickAfterAMissingRecordAlsoFailsTheUpdate) {
    UpdateFlow flow;
    flow.Started(0.0, false);
    UpdateFlow::Observation missing;
    missing.found = false;
    EXPECT_EQ(flow.OnTick(missing), Action::ReportMissing);
    EXPECT_TRUE(flow.UpdateFailed());
    // The poll would meet the missing record again at every tick, so after the first report the
    // finished flow asks for nothing.
    EXPECT_EQ(flow.OnTick(missing), Action::None) << "reported once";
}

TEST(UpdateFlowTest, UpToDateEndsWithItsLineAndStartsTheProductAgain) {
    // An empty version drops the brackets along with the number. In the last case the sku looks
    // like a placeholder: filling in the version after the sku over the whole line would give "2.1
    // is up to date (2.1)." instead.
    const struct {
        const char* sku;
        const char* version;
        const char* line;
    } cases[] = {
        {"ABC-123", "2.1.0.7", "ABC-123 is up to date (2.1.0.7)."},
        {"ABC-123", "", "ABC-123 is up to date."},
        {"{version}", "2.1", "{version} is up to date (2.1)."},  // a value is never read as a pattern
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        UpdateFlow flow;
        // Called without Started, as no download comes before this end. The flow is finished at
        // once, and Finished alone therefore does not tell success from failure; UpdateFailed
        // does.
        flow.UpToDate(c.sku, c.version);
        EXPECT_EQ(flow.GetView().message, c.line);
        EXPECT_FALSE(flow.GetView().buttons);
        EXPECT_TRUE(flow.Finished());
        EXPECT_TRUE(flow.Relaunch()) << "the product is started again as after an update";
        EXPECT_FALSE(flow.UpdateFailed());
    }
}

}  // namespace
