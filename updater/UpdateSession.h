#pragma once
// Carries out the update of one product for a front end (the window or the console): registers
// the product with the manager it is given, starts its download, feeds what the product's
// record shows into the UpdateFlow, and performs the action the flow decides. Neither JUCE nor
// any output device is used here; the front end polls, listens and shows the flow's view.
// One thread (the front end's); the manager outlives the session.

#include <cstdint>
#include <string>

#include "UpdateFlow.h"
#include "UpdateManager.h"
#include "release/ProductKey.h"

namespace Velmora::Updater {

class UpdateSession {
public:
    UpdateSession(UpdateManager::UpdateManager& manager, const std::string& sku);

    // Registers the product and starts its download. False when the product cannot be updated
    // (unknown, unsupported system, error, or the download cannot be launched). The front end
    // starts listening to the manager's product-changed events after this call.
    bool Start();
    // A product-changed event of the manager.
    void OnProductChanged();
    // A download-progress event of the manager (for this product or not).
    void OnDownloadProgress(const UpdateManager::DownloadProgressEvent& event);
    // One tick of the 50 ms poll: the manager's two polls, then the flow's look at the product.
    void Poll();
    // "Launch Installer": the installer runs with its own user interface. True when asked for.
    bool LaunchInteractiveInstall();
    // Stops the transfer and keeps the partial file, so that the next run resumes it.
    void PauseDownload();

    const UpdateFlow& Flow() const { return m_flow; }
    const UpdateManager::ProductKey& Key() const { return m_key; }
    // Where the installer is (or will be) downloaded; empty when the product is unknown.
    std::string InstallerPath() const;

private:
    UpdateFlow::Observation Observe() const;
    void Perform(UpdateFlow::Action action, const UpdateFlow::Observation& product);
    // An update-manager operation that threw: logged once and handled like the "error" state.
    void Fail(const char* where, const std::exception& error);

    UpdateManager::UpdateManager& m_manager;
    UpdateManager::ProductKey m_key;
    UpdateFlow m_flow;
};

}  // namespace Velmora::Updater
