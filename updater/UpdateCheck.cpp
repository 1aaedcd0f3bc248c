#include "UpdateCheck.h"

#include "UpdateManager.h"
#include "platform/Console.h"

namespace Velmora::Updater {

using UpdateManager::ReleaseSelection;

UpdateCheck::UpdateCheck(const std::string& sku, const std::string& server, const ReleasePolicy& policy)
    : m_sku(sku), m_server(server), m_policy(policy) {}

int UpdateCheck::Run() {
    ReleaseChooser::Choice choice;
    {
        UpdateManager::UpdateManager manager(std::string(), m_server);
        choice = ReleaseChooser(manager, UpdateManager::ProductKey{m_sku, UpdateManager::kSoftType}, m_policy).Choose();
    }
    // The log has said why.
    if (!choice.answered) return 1;
    Platform::ConsoleOutput::StandardOutput().Write(Report(m_sku, m_policy, choice).Json());
    return 0;
}

CheckReport UpdateCheck::Report(const std::string& sku, const ReleasePolicy& policy,
                                const ReleaseChooser::Choice& choice) {
    using Reason = ReleaseSelection::Reason;
    const ReleaseSelection::Decision& decision = choice.decision;
    CheckReport report;
    report.sku = sku;
    report.channel = policy.channel;
    report.installed = choice.installed;
    report.update = decision.Update();
    report.reason = ReleaseSelection::ReasonName(decision.reason);
    report.signedRelease = decision.signedRelease;
    // A release refused by its signature states nothing; one not offered to this system (its
    // version unreadable, or not for this system) is none.
    if (choice.offer && decision.reason != Reason::SignatureInvalid && decision.reason != Reason::NotOffered) {
        report.latest = choice.offer->version;
        if (choice.offer->size > 0) report.size = choice.offer->size;
    }
    return report;
}

}  // namespace Velmora::Updater
