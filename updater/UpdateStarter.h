#pragma once
// The update of one product, started before its front end exists. At construction a thread of
// its own makes the update manager, lets the session choose the release (the resources request
// and the release policy) and starts the download, so that the request leaves while the entry
// point probes the display and the GUI framework, the fonts and the window start (most of 100 ms).
// The front end then takes the update over: Outcome() waits for that thread, and from then on the
// manager and the session are used on the front end's thread alone. Owns both; the destructor
// waits for the thread first. Nothing is thrown: a start that fails is logged and is Failed.

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "InstalledRelease.h"
#include "ReleasePolicy.h"
#include "UpdateManager.h"
#include "UpdateSession.h"

namespace Velmora::Updater {

class UpdateStarter {
public:
    // server: the resources server to ask (already defaulted).
    UpdateStarter(const std::string& sku, const std::string& server, const ReleasePolicy& policy);
    ~UpdateStarter();
    UpdateStarter(const UpdateStarter&) = delete;
    UpdateStarter& operator=(const UpdateStarter&) = delete;

    // Waits for the start to end and returns its outcome (the same on every call).
    UpdateSession::StartOutcome Outcome();
    // Once Outcome() returned: the manager and the session; null when they could not be made (the
    // outcome is Failed then).
    UpdateManager::UpdateManager* Manager() const { return m_manager.get(); }
    UpdateSession* Session() const { return m_session.get(); }
    // Once Outcome() returned: the session's flow asks for the product to be started again.
    bool Relaunch() const { return m_session != nullptr && m_session->Flow().Relaunch(); }
    // Once Outcome() returned: what the session installed, once an installation completed.
    std::optional<InstalledRelease> Installed() const {
        return m_session != nullptr ? m_session->Installed() : std::nullopt;
    }

private:
    void Start(const std::string& sku, const std::string& server, const ReleasePolicy& policy) noexcept;

    std::unique_ptr<UpdateManager::UpdateManager> m_manager;
    std::unique_ptr<UpdateSession> m_session;
    UpdateSession::StartOutcome m_outcome = UpdateSession::StartOutcome::Failed;
    // Last: it starts once everything it writes exists.
    std::thread m_thread;
};

}  // namespace Velmora::Updater
