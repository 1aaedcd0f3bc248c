/*
 * Runs the start of an update on its own thread and hands over the result by joining it. The
 * outcome, manager and session are written by that thread without a lock, so they may be read only
 * after the join in Outcome.
 */
#include "UpdateStarter.h"

#include <exception>

#include "common/Log.h"

namespace Velmora::Updater {

UpdateStarter::UpdateStarter(const std::string& sku, const std::string& server, const ReleasePolicy& policy)
    : m_thread([this, sku, server, policy] { Start(sku, server, policy); }) {}

UpdateStarter::~UpdateStarter() {
    if (m_thread.joinable()) m_thread.join();
}

UpdateSession::StartOutcome UpdateStarter::Outcome() {
    // A joined thread is no longer joinable, so later calls skip this and return the stored
    // outcome.
    if (m_thread.joinable()) m_thread.join();
    return m_outcome;
}

void UpdateStarter::Start(const std::string& sku, const std::string& server, const ReleasePolicy& policy) noexcept {
    try {
        m_manager = std::make_unique<UpdateManager::UpdateManager>(std::string(), server);
        // The session keeps a reference to the manager, so the manager must exist first.
        m_session = std::make_unique<UpdateSession>(*m_manager, sku, policy);
        m_outcome = m_session->Start();
    } catch (const std::exception& error) {
        VELMORA_LOG("update_manager", LogError, " Updater could not start the update: " << error.what());
        // Catching everything matters: an exception leaving this noexcept function would terminate
        // the process.
        m_outcome = UpdateSession::StartOutcome::Failed;
    } catch (...) {
        VELMORA_LOG("update_manager", LogError, " Updater could not start the update");
        m_outcome = UpdateSession::StartOutcome::Failed;
    }
}

}  // namespace Velmora::Updater
