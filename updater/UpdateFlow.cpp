#include "UpdateFlow.h"

#include "Translation.h"
#include "common/TerminalText.h"
#include "release/ProductState.h"

namespace Velmora::Updater {

using UpdateManager::DownloadFailure;
using UpdateManager::ProductState;

namespace {

// What the user is told of a download that ended without a checked file.
const char* ReasonOf(DownloadFailure failure) {
    switch (failure) {
        case DownloadFailure::Checks:
            return UpdateFlow::kReasonChecks;
        case DownloadFailure::NoSpace:
            return UpdateFlow::kReasonNoSpace;
        case DownloadFailure::ServerError:
            return UpdateFlow::kReasonServer;
        case DownloadFailure::None:
            break;
    }
    return UpdateFlow::kReasonOther;
}

}  // namespace

void UpdateFlow::Started(double alreadyDone, bool resumedLeftover) {
    m_retryCount = 0;
    m_furthestStop = alreadyDone;
    m_resumedLeftover = resumedLeftover;
    m_view.message = kDownloading;
    m_view.progress = alreadyDone;
}

std::optional<UpdateFlow::Action> UpdateFlow::EndedOrMissing(const Observation& product) {
    // Once decided, the end stands: later reports (the manager repeats "install complete" on
    // every poll) change neither the view nor the outcome.
    if (m_finished) return Action::None;
    if (product.found) return std::nullopt;
    FailUpdate(kReasonOther);
    return Action::ReportMissing;
}

void UpdateFlow::TakeFreshStart(const Observation& product) {
    if (product.freshStarts <= m_freshStarts) return;
    m_freshStarts = product.freshStarts;
    m_retryCount = 0;
    m_furthestStop = 0.0;
    // The leftover is gone: its one fresh download has been had.
    m_resumedLeftover = false;
}

UpdateFlow::Action UpdateFlow::OnEvent(const Observation& product) {
    if (const std::optional<Action> early = EndedOrMissing(product)) return *early;
    TakeFreshStart(product);
    switch (product.state) {
        case ProductState::UpdateNeeded:
            if (m_installStarted) {
                // The install refused a file that no longer matched its check and removed it:
                // nothing is left to install or offer, and nothing downloads by itself.
                m_view.buttons = false;
                FailUpdate(kReasonChecks);
                return Action::None;
            }
            [[fallthrough]];
        case ProductState::DownloadInProgress:
            m_retryCount = 0;
            m_view.message = kDownloading;
            m_view.progress = product.downloadProgress;
            return Action::None;
        case ProductState::DownloadPaused:
        case ProductState::DownloadInterrupted:
            return OnStop(product);
        case ProductState::DownloadError:
        case ProductState::Error:
            return OnError(product);
        case ProductState::InstallerAvailable:
            if (m_installStarted) return Action::None;
            m_installStarted = true;
            m_view.message = kInstalling;
            m_view.progress = -1.0;
            m_view.busy = true;
            return Action::InstallSilently;
        case ProductState::InstallInProgress:
            m_view.message = kInstalling;
            ShowInstallProgress(product.installProgress);
            return Action::None;
        case ProductState::InstallComplete:
            // The message stays as it is ("Install in progress..."): the updater quits at once.
            m_view.busy = false;
            m_relaunch = true;
            m_finished = true;
            return Action::RemoveInstaller;
        default:
            return Action::ReportUnhandled;
    }
}

UpdateFlow::Action UpdateFlow::OnStop(const Observation& product) {
    // The count is of stops in a row that got no further than any stop before: a long download
    // that is cut now and then but moves on each time is never given up.
    if (product.downloadProgress > m_furthestStop) {
        m_furthestStop = product.downloadProgress;
        m_retryCount = 0;
    }
    const std::int32_t resumesSoFar = m_retryCount;
    m_retryCount = resumesSoFar + 1;
    if (resumesSoFar < kMaxResumes) return Action::ResumeDownload;
    if (product.delta) {
        // Only the patch is given up: the whole release gets a resume count of its own.
        m_retryCount = 0;
        m_furthestStop = 0.0;
        m_view.progress = 0.0;
        return Action::FallBackToFullDownload;
    }
    // A server that answers the resumes with errors is what the user can act on.
    FailUpdate(product.failure == DownloadFailure::ServerError ? kReasonServer : kReasonCutOff);
    return Action::None;
}

UpdateFlow::Action UpdateFlow::OnError(const Observation& product) {
    if (product.state == ProductState::DownloadError && m_resumedLeftover && !m_installStarted) {
        // The file an earlier run left was not the start of this release after all (it failed
        // the size or checksum check): one download from scratch, with a fresh resume count.
        m_resumedLeftover = false;
        m_retryCount = 0;
        m_furthestStop = 0.0;
        m_view.message = kDownloading;
        m_view.progress = 0.0;
        return Action::RestartDownload;
    }
    ShowFailure(ReasonOf(product.failure));
    return Action::None;
}

UpdateFlow::Action UpdateFlow::OnTick(const Observation& product) {
    if (const std::optional<Action> early = EndedOrMissing(product)) return *early;
    TakeFreshStart(product);
    switch (product.state) {
        case ProductState::DownloadInProgress:
            m_view.progress = product.downloadProgress;
            break;
        case ProductState::DownloadError:
        case ProductState::Error:
            return OnError(product);
        case ProductState::InstallInProgress:
            ShowInstallProgress(product.installProgress);
            break;
        default:
            break;
    }
    return Action::None;
}

void UpdateFlow::OnDownloadProgress(double progress, bool complete) {
    if (m_finished || m_installStarted) return;
    m_view.progress = complete ? 1.0 : progress;
}

void UpdateFlow::OnFailure() {
    if (!m_finished) ShowFailure(kReasonOther);
}

void UpdateFlow::UpToDate(const std::string& sku, const std::string& installedVersion) {
    // The line goes to standard error only, so it is kept in the console's language here; the SKU
    // is the command line's, shown escaped.
    m_view.message = Translation::ForConsoleFilled(installedVersion.empty() ? kUpToDateNoVersion : kUpToDate,
                                                   {{"sku", EscapeControls(sku)}, {"version", installedVersion}});
    m_view.progress = 0.0;
    m_finished = true;
    m_relaunch = true;
}

void UpdateFlow::ShowFailure(const char* reason) {
    if (m_installStarted) {
        // The user chooses: run the installer with its own interface, or quit.
        m_view.progress = 0.0;
        m_view.busy = false;
        m_view.message = kInstallFailed;
        m_view.buttons = true;
    } else {
        FailUpdate(reason);
    }
}

void UpdateFlow::FailUpdate(const char* reason) {
    m_view.progress = 0.0;
    m_view.busy = false;
    m_view.message = kUpdateFailed;
    m_view.reason = reason;
    m_finished = true;
}

void UpdateFlow::ShowInstallProgress(double installProgress) {
    if (installProgress >= 0.0) m_view.progress = installProgress;
    m_view.busy = installProgress < 0.0;
}

}  // namespace Velmora::Updater
