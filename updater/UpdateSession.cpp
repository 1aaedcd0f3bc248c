#include "UpdateSession.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "ProductInfo.h"
#include "common/Log.h"
#include "platform/KnownFolders.h"
#include "release/InstalledVersionRecord.h"
#include "release/ProductDescription.h"
#include "release/ProductState.h"
#include "release/ReleaseSignature.h"
#include "release/RolloutCohort.h"

namespace Velmora::Updater {

using UpdateManager::ProductDescription;
using UpdateManager::ProductInfo;
using UpdateManager::ProductState;
using Action = UpdateFlow::Action;

namespace {

using UpdateManager::InstalledVersionRecord;
using UpdateManager::ReleaseSelection;
using Reason = ReleaseSelection::Reason;

const char* const kChannel = "update_manager";

std::string StateFolder() {
    const std::optional<std::string> state = Platform::QueryKnownFolder(Platform::KnownFolder::State);
    return state ? *state + "/updater" : std::string();
}

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The floor: the recorded version, or nothing (logged when a record is there but unusable).
std::optional<std::string> RecordedVersion(const std::string& stateFolder, const std::string& sku) {
    if (stateFolder.empty()) return std::nullopt;
    const InstalledVersionRecord::Reading reading = InstalledVersionRecord(stateFolder, sku).Read();
    if (reading.status == InstalledVersionRecord::Status::Unusable) {
        // Not silent, and not for ever: the next complete installation replaces the record.
        VELMORA_LOG(kChannel, LogWarning,
                    "Installed-version record not usable (" << reading.problem << "): no downgrade floor for " << sku
                                                            << " until the next complete installation");
    }
    if (reading.status != InstalledVersionRecord::Status::Read) return std::nullopt;
    return reading.version;
}

void LogChoice(const UpdateSession::Choice& choice, const ReleasePolicy& policy, const std::string& sku,
               const std::optional<std::string>& recorded) {
    const ReleaseSelection::Decision& decision = choice.decision;
    const std::string version = choice.offer ? choice.offer->version : std::string();
    if (decision.rolloutUnreadable) {
        VELMORA_LOG(kChannel, LogWarning,
                    "Release " << version << " of " << sku << " has an unreadable rollout '" << *choice.offer->rollout
                               << "': taken as 0 %");
    }
    switch (decision.reason) {
        case Reason::Newer:
            if (decision.downgradeAllowed) {
                VELMORA_LOG(kChannel, LogWarning,
                            "Release " << version << " of " << sku << " is older than the installed " << *recorded
                                       << "; taken for this run (--allow-downgrade)");
            }
            VELMORA_LOG(kChannel, LogInfo, "Release " << version << " of " << sku << " chosen (channel "
                                                      << policy.channel << ")");
            break;
        case Reason::UpToDate:
            VELMORA_LOG(kChannel, LogInfo,
                        sku << " is up to date (" << policy.installedVersion.value_or("?") << "; release "
                            << version << " offered)");
            break;
        case Reason::NotInRollout:
            VELMORA_LOG(kChannel, LogInfo,
                        sku << " is not yet in the rollout of " << version << " (" << decision.rollout << " %)");
            break;
        case Reason::DowngradeRefused:
            VELMORA_LOG(kChannel, LogError,
                        "Release " << version << " of " << sku << " is older than the installed " << *recorded
                                   << "; refused");
            break;
        case Reason::Expired:
            if (decision.expiryUnreadable) {
                VELMORA_LOG(kChannel, LogError,
                            "Release " << version << " of " << sku << " has an unreadable expiry time '"
                                       << *choice.offer->expires << "'; refused");
            } else {
                VELMORA_LOG(kChannel, LogError,
                            "Release " << version << " of " << sku << " expired on " << *choice.offer->expires);
            }
            break;
        case Reason::SignatureInvalid:
            // The answer's merge has said so ("Release signature missing or invalid").
            break;
        case Reason::NotOffered:
            if (choice.offer) {
                VELMORA_LOG(kChannel, LogError,
                            "Release of " << sku << " offered with an unreadable version '" << version << "'");
            } else if (choice.answered) {
                VELMORA_LOG(kChannel, LogError,
                            "No release of " << sku << " is offered on the channel " << policy.channel);
            }
            break;
    }
}

}  // namespace

UpdateSession::UpdateSession(UpdateManager::UpdateManager& manager, const std::string& sku,
                             const ReleasePolicy& policy)
    : m_manager(manager), m_key{sku, UpdateManager::kSoftType}, m_policy(policy), m_stateFolder(StateFolder()) {}

UpdateSession::Choice UpdateSession::Choose() {
    Choice choice;
    try {
        m_manager.SetChannel(m_policy.channel);
        // The product's own word when it gave one; otherwise any release counts as newer.
        m_manager.AddProduct(
            ProductDescription(m_key, m_key.id, m_policy.installedVersion.value_or("0.0"), std::string()));
        choice.answered = m_manager.ServerAnswered();
        const ProductInfo& record = m_manager.GetProduct(m_key);
        choice.offer = record.description.offer;

        ReleaseSelection::Machine machine;
        machine.productSku = m_key.id;
        machine.installedVersion = m_policy.installedVersion;
        machine.recordedVersion = RecordedVersion(m_stateFolder, m_key.id);
        machine.allowDowngrade = m_policy.allowDowngrade;
        if (m_stateFolder.empty()) {
            VELMORA_LOG(kChannel, LogWarning, "No state folder (HOME is not set): no release records are kept");
            machine.cohort = UpdateManager::RolloutCohort::Draw();
        } else {
            machine.cohort = UpdateManager::RolloutCohort::Load(m_stateFolder);
        }
        machine.now = Now();
        choice.decision =
            ReleaseSelection::Select(choice.offer, machine, UpdateManager::ReleaseSignature::Trusted());
        if (choice.decision.Update() && record.installer.state == ProductState::UnsupportedOS) {
            VELMORA_LOG(kChannel, LogError,
                        "Release " << choice.offer->version << " of " << m_key.id << " does not support this system");
            choice.decision.reason = Reason::NotOffered;
            return choice;
        }
        LogChoice(choice, m_policy, m_key.id, machine.recordedVersion);
    } catch (const std::exception& error) {
        // Includes the missing record (std::out_of_range): nothing to choose from.
        VELMORA_LOG(kChannel, LogError, " Updater could not ask for the release: " << error.what());
        choice.decision = ReleaseSelection::Decision();
    }
    return choice;
}

UpdateSession::StartOutcome UpdateSession::Start() {
    const Choice choice = Choose();
    switch (choice.decision.reason) {
        case Reason::Newer:
            m_chosenVersion = choice.offer->version;
            return LaunchDownload() ? StartOutcome::Downloading : StartOutcome::Failed;
        case Reason::UpToDate:
        case Reason::NotInRollout:
            // A release this machine is not offered yet is no update for it.
            m_flow.UpToDate(m_key.id, m_policy.installedVersion.value_or(std::string()));
            return StartOutcome::UpToDate;
        default:
            return StartOutcome::Failed;
    }
}

bool UpdateSession::LaunchDownload() {
    try {
        const ProductInfo& record = m_manager.GetProduct(m_key);
        const std::int32_t state = record.installer.state;
        if (state == ProductState::Unknown || state == ProductState::UnsupportedOS || state == ProductState::Error) {
            return false;
        }
        // A partial file of this release that an earlier run left (the user stopped it) is
        // resumed; anything else starts afresh, deleting what lies there.
        const bool leftover = state == ProductState::DownloadPaused || state == ProductState::DownloadInterrupted;
        const double done = leftover && record.description.expectedSize > 0
                                ? static_cast<double>(record.installer.bytesOnDisk) /
                                      static_cast<double>(record.description.expectedSize)
                                : 0.0;
        if (!m_manager.LaunchDownload(m_key, leftover ? 0u : UpdateManager::UpdateManager::kRestartDownload)) {
            return false;
        }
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

void UpdateSession::RecordInstalledVersion() {
    if (m_stateFolder.empty() || m_chosenVersion.empty()) return;
    std::string error;
    if (UpdateManager::InstalledVersionRecord(m_stateFolder, m_key.id).Write(m_chosenVersion, &error)) {
        VELMORA_LOG(kChannel, LogInfo, "Installed version of " << m_key.id << " recorded: " << m_chosenVersion);
    } else {
        // The installation stands; only the floor against a later downgrade is not raised.
        VELMORA_LOG(kChannel, LogError,
                    "Could not record the installed version " << m_chosenVersion << " of " << m_key.id << ": " << error);
    }
}

UpdateFlow::Observation UpdateSession::Observe() const {
    UpdateFlow::Observation product;
    try {
        const ProductInfo& record = m_manager.GetProduct(m_key);
        product.state = record.installer.state;
        product.downloadProgress = record.downloader->GetProgress();
        product.installProgress = record.installer.installProgress.load();
    } catch (const std::out_of_range&) {
        product.found = false;
    }
    return product;
}

void UpdateSession::OnProductChanged() {
    const UpdateFlow::Observation product = Observe();
    Perform(m_flow.OnEvent(product), product);
}

void UpdateSession::OnDownloadProgress(const UpdateManager::DownloadProgressEvent& event) {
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
                    std::this_thread::sleep_for(std::chrono::milliseconds(UpdateFlow::kResumePauseMs));
                }
                break;
            case Action::InstallSilently:
                m_manager.LaunchInstall(m_key, true, std::string(), std::string());
                break;
            case Action::RemoveInstaller:
                RecordInstalledVersion();
                m_manager.CancelDownload(m_key);
                break;
            case Action::ReportMissing:
                std::cout << "Error: Product " << m_key.id << " not found" << std::flush;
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
        m_manager.RefreshProduct(m_key);
        return m_manager.LaunchInstall(m_key, false, std::string(), std::string());
    } catch (const std::exception& error) {
        Fail("installer launch", error);
        return false;
    }
}

void UpdateSession::PauseDownload() {
    try {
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
