#pragma once
// Carries out the update of one product for a front end (the window or the console): lets the
// release policy choose (ReleaseChooser: the product registered with the manager it is given,
// this machine's records, ReleaseSelection), starts the download, feeds what the product's record
// shows into the UpdateFlow, performs the action the flow decides, and has the installed version
// recorded once an installation completes.
// Neither JUCE nor any output device is used here; the front end polls, listens and shows the
// flow's view. One thread (the front end's); the manager outlives the session.

#include <cstdint>
#include <optional>
#include <string>

#include "InstalledRelease.h"
#include "ReleaseChooser.h"
#include "ReleasePolicy.h"
#include "UpdateFlow.h"
#include "UpdateManager.h"
#include "release/ProductKey.h"

namespace Velmora::Updater {

class UpdateSession {
public:
    UpdateSession(UpdateManager::UpdateManager& manager, const std::string& sku, const ReleasePolicy& policy);

    enum class StartOutcome {
        Downloading,  // the chosen release is being downloaded
        UpToDate,     // nothing to install: the flow has finished and asks for the relaunch
        Failed,       // the product cannot be updated: refused, unknown, unsupported, an error
    };
    // Lets the release policy choose, then starts the download of the chosen release. Called
    // once; the front end starts listening to the manager's product-changed events after it.
    StartOutcome Start();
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
    // What this session installed, once an installation completed.
    const std::optional<InstalledRelease>& Installed() const { return m_installed; }

private:
    UpdateFlow::Observation Observe() const;
    void Perform(UpdateFlow::Action action, const UpdateFlow::Observation& product);
    // An update-manager operation that threw: logged once and handled like the "error" state.
    void Fail(const char* where, const std::exception& error);
    // The download of the chosen release; false when it cannot be launched.
    bool LaunchDownload();

    UpdateManager::UpdateManager& m_manager;
    UpdateManager::ProductKey m_key;
    ReleasePolicy m_policy;
    ReleaseChooser m_chooser;
    // The version Start chose to install; recorded once it is installed.
    std::string m_chosenVersion;
    std::optional<InstalledRelease> m_installed;
    UpdateFlow m_flow;
};

}  // namespace Velmora::Updater
