/*
 * Drives one product's update by passing snapshots of the manager's record to a flow object and
 * carrying out the action it returns. Start picks a release and launches its download; after that,
 * product events and poll ticks both go through Observe and then Perform. The chosen version is
 * the state that links Start to the end of the update, where it is recorded as installed.
 * Exceptions from polling, actions and the interactive launch end in Fail, which tells the flow.
 */
#include "UpdateSession.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "ProductInfo.h"
#include "common/Log.h"
#include "common/TerminalText.h"
#include "release/ProductState.h"

namespace Velmora::Updater {

using UpdateManager::ProductInfo;
using UpdateManager::ProductState;
using Action = UpdateFlow::Action;

namespace {

using Reason = UpdateManager::ReleaseSelection::Reason;
const char* const kChannel = "update_manager";

}  // namespace

// The chooser is built from m_key, which works because the class declares m_key before m_chooser;
// members are initialized in declaration order, whatever the order written here.
UpdateSession::UpdateSession(UpdateManager::UpdateManager& manager, const std::string& sku,
                             const ReleasePolicy& policy)
    : m_manager(manager), m_key{sku, UpdateManager::kSoftType}, m_policy(policy), m_chooser(manager, m_key, policy) {}

UpdateSession::StartOutcome UpdateSession::Start() {
    const ReleaseChooser::Choice choice = m_chooser.Choose();
    switch (choice.decision.reason) {
        case Reason::Newer:
            // Set only on this path, and before the launch. Left empty otherwise, it tells Perform
            // that there is no version to record.
            m_chosenVersion = choice.offer->version;
            return LaunchDownload() ? StartOutcome::Downloading : StartOutcome::Failed;
        case Reason::UpToDate:
        case Reason::NotInRollout:
        case Reason::FailedToStart:
            // A release this machine is not offered yet, or one that did not start here, is no
            // update for it.
            m_flow.UpToDate(m_key.id, choice.installed.value_or(std::string()));
            return StartOutcome::UpToDate;
        default:
            return StartOutcome::Failed;
    }
}

bool UpdateSession::LaunchDownload() {
    try {
        const ProductInfo& record = m_manager.GetProduct(m_key);
        const std::int32_t state = record.installer.state;
        // These states offer nothing to download, so the launch is refused before the manager is
        // asked.
        if (state == ProductState::Unknown || state == ProductState::UnsupportedOS || state == ProductState::Error) {
            return false;
        }
        // A partial file of this release that an earlier run left (the user stopped it) is
        // resumed; anything else starts afresh, deleting what lies there.
        const bool leftover = state == ProductState::DownloadPaused || state == ProductState::DownloadInterrupted;
        // The fraction already on disk, for the progress shown at the start: 30 of 120 expected
        // bytes give 0.25. An expected size of zero would divide by zero, so it counts as nothing
        // done.
        const double done = leftover && record.description.expectedSize > 0
                                ? static_cast<double>(record.installer.bytesOnDisk) /
                                      static_cast<double>(record.description.expectedSize)
                                : 0.0;
        // Flags of 0 continue the partial file; the restart flag is passed for every other state.
        if (!m_manager.LaunchDownload(m_key, leftover ? 0u : UpdateManager::UpdateManager::kRestartDownload)) {
            return false;
        }
        // The flow hears of the start only after the manager accepted it. More bytes on disk than
        // expected, such as 150 of 120, would give 1.25 and are capped at 1.0.
        m_flow.Started(leftover ? std::min(done, 1.0) : 0.0, leftover);
        if (leftover) {
            VELMORA_LOG(kChannel, LogInfo,
                        "Updater resumes the partial download " << record.installer.installerPath.string());
        }
        return true;
    } catch (const std::exception& error) {
        VELMORA_LOG(kChannel, LogError, " Updater could not start the update: " << error.what());
        return false;
    }
}

UpdateFlow::Observation UpdateSession::Observe() const {
    UpdateFlow::Observation product;
    try {
        const ProductInfo& record = m_manager.GetProduct(m_key);
        product.state = record.installer.state;
        product.downloadProgress = record.downloader->GetProgress();
        product.installProgress = record.installer.installProgress.load();
        // Two causes of starting over are added into one counter: one fresh start of the
        // downloader and one fallback from the delta read as 2.
        product.freshStarts = record.downloader->GetFreshStarts() + record.delta.Fallbacks();
        product.delta = record.delta.InUse();
        product.failure = record.downloader->GetFailure();
    } catch (const std::out_of_range&) {
        // An unknown product is reported to the flow as a finding, not as a failure, so the flow
        // can answer with an action of its own.
        product.found = false;
    }
    return product;
}

void UpdateSession::OnProductChanged() {
    // The same snapshot goes to the flow and to Perform, so the action is carried out against the
    // state it was decided on.
    const UpdateFlow::Observation product = Observe();
    Perform(m_flow.OnEvent(product), product);
}

void UpdateSession::OnDownloadProgress(const UpdateManager::DownloadProgressEvent& event) {
    // The manager's events may concern other products; without the key check their progress would
    // show up as this one's.
    if (event.key == m_key) m_flow.OnDownloadProgress(event.progress, event.complete);
}

void UpdateSession::Poll() {
    try {
        m_manager.UpdateStates();
        m_manager.ProcessCompletedInstallers();
    } catch (const std::exception& error) {
        // A failing download or install step must not take the poll loop down with it.
        Fail("poll", error);
        return;
    }
    // Taken after the manager's two calls, so the flow sees what they changed in this same tick.
    // When one of them threw, the tick has already ended and the flow was told of the failure
    // instead.
    const UpdateFlow::Observation product = Observe();
    Perform(m_flow.OnTick(product), product);
}

void UpdateSession::Perform(Action action, const UpdateFlow::Observation& product) {
    try {
        switch (action) {
            case Action::None:
                break;
            case Action::ResumeDownload:
            case Action::RestartDownload:
                // A download that cannot be launched again would leave the product stopped for
                // good: that is the end of the update.
                if (!m_manager.LaunchDownload(m_key, 0)) {
                    m_flow.OnFailure();
                    break;
                }
                if (action == Action::ResumeDownload) {
                    // Only a resume pauses, and only after the launch succeeded. The sleep blocks
                    // the calling thread, so no other tick or event is handled there meanwhile.
                    std::this_thread::sleep_for(std::chrono::milliseconds(UpdateFlow::kResumePauseMs));
                }
                break;
            case Action::InstallSilently:
                // The true asks for the silent installation; LaunchInteractiveInstall passes false
                // for the same parameter.
                m_manager.LaunchInstall(m_key, true, std::string(), std::string());
                break;
            case Action::RemoveInstaller:
                // The version and the unpacked flag are saved before CancelDownload, since the
                // record is read here while the manager has not yet been told to drop the
                // download. With no chosen version nothing is recorded, but the cancel still
                // happens.
                if (!m_chosenVersion.empty()) {
                    m_chooser.RecordInstalled(m_chosenVersion);
                    m_installed = InstalledRelease{m_key.id, m_chosenVersion,
                                                   !m_manager.GetProduct(m_key).installer.unpacked};
                }
                m_manager.CancelDownload(m_key);
                break;
            case Action::ReportMissing:
                std::cout << "Error: Product " << EscapeControls(m_key.id) << " not found" << std::flush;
                break;
            case Action::FallBackToFullDownload:
                // A refusal ends the update, as with a download that cannot be relaunched.
                if (!m_manager.FallBackToFullDownload(m_key, "the patch's download stopped beyond the resume rules")) {
                    m_flow.OnFailure();
                }
                break;
            case Action::ReportUnhandled:
                std::cout << "Update status not handled: " << product.state << std::flush;
                break;
        }
    } catch (const std::exception& error) {
        Fail("action", error);
    }
}

bool UpdateSession::LaunchInteractiveInstall() {
    try {
        // The record is refreshed first so that the launch works from its current state. An
        // exception from either call reaches the flow through Fail, whereas a plain false is left
        // to the caller.
        m_manager.RefreshProduct(m_key);
        return m_manager.LaunchInstall(m_key, false, std::string(), std::string());
    } catch (const std::exception& error) {
        Fail("installer launch", error);
        return false;
    }
}

void UpdateSession::PauseDownload() {
    try {
        // A failure here is only logged and does not go through Fail, so a pause that did not work
        // leaves the flow's state as it was.
        m_manager.StopDownload(m_key);
    } catch (const std::exception& error) {
        VELMORA_LOG(kChannel, LogError, " Updater could not pause the download: " << error.what());
    }
}

std::string UpdateSession::InstallerPath() const {
    try {
        return m_manager.GetProduct(m_key).installer.installerPath.string();
    } catch (const std::out_of_range&) {
        return std::string();
    }
}

void UpdateSession::Fail(const char* where, const std::exception& error) {
    VELMORA_LOG(kChannel, LogError, " Updater " << where << " failed: " << error.what());
    m_flow.OnFailure();
}

}  // namespace Velmora::Updater
