/*
 * Decides whether this run installs the release the server offers, and keeps the version record
 * that later runs compare against. Choose asks the manager for the offer, gathers the machine's
 * side (given and recorded versions, failed versions, rollout cohort, time), lets ReleaseSelection
 * weigh the two and logs the outcome. RecordInstalled writes what the next Choose reads back as
 * its floor. Both work in the state folder found at construction; when there is none, choosing
 * still works, but without records.
 */
#include "ReleaseChooser.h"

#include <chrono>
#include <string>
#include <vector>

#include "ProductInfo.h"
#include "common/Log.h"
#include "platform/KnownFolders.h"
#include "release/FailedVersionRecord.h"
#include "release/InstalledVersionRecord.h"
#include "release/ProductDescription.h"
#include "release/ProductState.h"
#include "release/ReleaseSignature.h"
#include "release/RolloutCohort.h"

namespace Velmora::Updater {

using UpdateManager::ProductDescription;
using UpdateManager::ProductInfo;
using UpdateManager::ProductState;

namespace {

using UpdateManager::FailedVersionRecord;
using UpdateManager::InstalledVersionRecord;
using UpdateManager::ReleaseSelection;
using Reason = ReleaseSelection::Reason;

const char* const kChannel = "update_manager";

// An empty result means the system names no state folder. The functions that read or write records
// test for it and then do nothing, so no path is ever built from an empty folder.
std::string StateFolder() {
    const std::optional<std::string> state = Platform::QueryKnownFolder(Platform::KnownFolder::State);
    return state ? *state + "/updater" : std::string();
}

// Whole seconds since the Unix epoch, from the system clock: an expiry is a calendar time, which a
// steady clock could not be compared with.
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
    // A missing record and an unusable one both end here as no floor; only the unusable one has
    // been logged, since a first run has no record to read.
    if (reading.status != InstalledVersionRecord::Status::Read) return std::nullopt;
    return reading.version;
}

// The versions that did not start here (logged when a record is there but unusable: it then
// skips nothing until the next failure replaces it).
std::vector<std::string> FailedVersions(const std::string& stateFolder, const std::string& sku) {
    if (stateFolder.empty()) return {};
    const FailedVersionRecord::Reading reading = FailedVersionRecord(stateFolder, sku).Read();
    if (reading.status == FailedVersionRecord::Status::Unusable) {
        VELMORA_LOG(kChannel, LogWarning,
                    "Failed-version record not usable (" << reading.problem << "): no release of " << sku
                                                         << " is skipped for not starting");
    }
    return reading.versions;
}

// Reads optionals without testing them, relying on the decision: an unreadable rollout or an
// expiry needs an offer with that field set, and an allowed or refused downgrade needs a recorded
// version. A new reason in the selection needs a case here, or it passes unlogged.
void LogChoice(const ReleaseChooser::Choice& choice, const ReleasePolicy& policy, const std::string& sku,
               const std::optional<std::string>& recorded) {
    const ReleaseSelection::Decision& decision = choice.decision;
    const std::string version = choice.offer ? choice.offer->version : std::string();
    // Ahead of the switch, because it is a warning on top of whichever reason follows.
    if (decision.rolloutUnreadable) {
        VELMORA_LOG(kChannel, LogWarning,
                    "Release " << version << " of " << sku << " has an unreadable rollout '" << *choice.offer->rollout
                               << "': taken as 0 %");
    }
    switch (decision.reason) {
        case Reason::Newer:
            // A permitted downgrade is reported as Newer too, so it gets two lines: this warning,
            // then the usual line for a chosen release.
            if (decision.downgradeAllowed) {
                VELMORA_LOG(kChannel, LogWarning,
                            "Release " << version << " of " << sku << " is older than the installed " << *recorded
                                       << "; taken for this run (--allow-downgrade)");
            }
            VELMORA_LOG(kChannel, LogInfo, "Release " << version << " of " << sku << " chosen (channel "
                                                      << policy.channel << ")");
            break;
        case Reason::UpToDate:
            // The word "recorded" tells where the version came from. With none given by the policy
            // and 2.1 on record, an offer of 2.1 reads "up to date (2.1 recorded; release 2.1
            // offered)"; with neither version known, a question mark stands in.
            VELMORA_LOG(kChannel, LogInfo,
                        sku << " is up to date (" << choice.installed.value_or("?")
                            << (policy.installedVersion ? "" : " recorded") << "; release " << version << " offered)");
            break;
        case Reason::NotInRollout:
            VELMORA_LOG(kChannel, LogInfo,
                        sku << " is not yet in the rollout of " << version << " (" << decision.rollout << " %)");
            break;
        case Reason::FailedToStart:
            VELMORA_LOG(kChannel, LogInfo,
                        "Release " << version << " of " << sku << " did not start on this machine; skipped");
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
        // Three situations share this reason: an offer whose version cannot be read, an answer
        // without an offer, and no answer at all. The last one writes nothing here.
        case Reason::NotOffered:
            if (choice.offer) {
                // The text as the server sent it, cut: it is no version, and may be of any length.
                const std::string shown = version.size() > 64 ? version.substr(0, 64) + "..." : version;
                // A version of 70 bytes is shown as its first 64 and three dots; one of exactly 64
                // is shown whole.
                VELMORA_LOG(kChannel, LogError,
                            "Release of " << sku << " offered with an unreadable version '" << shown << "'");
            } else if (choice.answered) {
                VELMORA_LOG(kChannel, LogError,
                            "No release of " << sku << " is offered on the channel " << policy.channel);
            }
            break;
    }
}

}  // namespace

ReleaseChooser::ReleaseChooser(UpdateManager::UpdateManager& manager, const UpdateManager::ProductKey& key,
                               const ReleasePolicy& policy)
    : m_manager(manager), m_key(key), m_policy(policy), m_stateFolder(StateFolder()) {}

// Does not let a std::exception out: a failure is logged and comes back as a default decision. The
// caller reads the decision for what to do, and the other fields for what to tell the user.
ReleaseChooser::Choice ReleaseChooser::Choose() {
    Choice choice;
    try {
        m_manager.SetChannel(m_policy.channel);
        // The manager's own test stays with the product's word: the release policy below is what
        // weighs the record (a release older than it may be taken on purpose).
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
        machine.failedVersions = FailedVersions(m_stateFolder, m_key.id);
        // For display, the version given by the policy wins over the record: given 3.0 with 3.2
        // recorded, the choice shows 3.0. The selection still gets both.
        choice.installed = m_policy.installedVersion ? m_policy.installedVersion : machine.recordedVersion;
        if (m_stateFolder.empty()) {
            VELMORA_LOG(kChannel, LogWarning, "No state folder (HOME is not set): no release records are kept");
            // With no folder to load a cohort from, one is drawn; it lives only in this call's
            // machine description.
            machine.cohort = UpdateManager::RolloutCohort::Draw();
        } else {
            machine.cohort = UpdateManager::RolloutCohort::Load(m_stateFolder);
        }
        machine.now = Now();
        choice.decision =
            ReleaseSelection::Select(choice.offer, machine, UpdateManager::ReleaseSignature::Trusted());
        // The selection is not told about the operating system, so a release it accepted can still
        // be turned down here. Returning at once matters: LogChoice would take NotOffered with an
        // offer present for an unreadable version and log a wrong second error.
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
        // Drops whatever was decided before the throw, so a half-finished choice cannot start an
        // update. The answered flag, the offer and the installed version keep what they had been
        // given by then.
        choice.decision = ReleaseSelection::Decision();
    }
    return choice;
}

// To be called only once the installation is complete: the version written here becomes the floor
// below which later runs refuse a release unless a downgrade is allowed. A failed write is logged
// and not reported to the caller.
void ReleaseChooser::RecordInstalled(const std::string& version) const {
    if (m_stateFolder.empty()) return;
    std::string error;
    if (InstalledVersionRecord(m_stateFolder, m_key.id).Write(version, &error)) {
        VELMORA_LOG(kChannel, LogInfo, "Installed version of " << m_key.id << " recorded: " << version);
    } else {
        // The installation stands; only the floor against a later downgrade is not raised.
        VELMORA_LOG(kChannel, LogError,
                    "Could not record the installed version " << version << " of " << m_key.id << ": " << error);
    }
}

}  // namespace Velmora::Updater
