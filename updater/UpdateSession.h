#pragma once
// Carries out the update of one product for a front end (the window or the console): registers
// the product with the manager it is given, lets the release policy choose (ReleaseSelection,
// with the installed-version record and the rollout cohort kept under $XDG_STATE_HOME/updater),
// starts the download, feeds what the product's record shows into the UpdateFlow, performs the
// action the flow decides, and records the installed version once an installation completes.
// Neither JUCE nor any output device is used here; the front end polls, listens and shows the
// flow's view. One thread (the front end's); the manager outlives the session.

#include <cstdint>
#include <optional>
#include <string>

#include "ReleasePolicy.h"
#include "UpdateFlow.h"
#include "UpdateManager.h"
#include "release/ProductKey.h"
#include "release/ReleaseOffer.h"
#include "release/ReleaseSelection.h"

namespace Velmora::Updater {

class UpdateSession {
public:
    UpdateSession(UpdateManager::UpdateManager& manager, const std::string& sku, const ReleasePolicy& policy);

    // What the release policy made of the server's answer.
    struct Choice {
        bool answered = false;  // the server answered the resources request
        std::optional<UpdateManager::ReleaseOffer> offer;  // what it offered for the product
        UpdateManager::ReleaseSelection::Decision decision;
    };
    // Registers the product (asking the server on the policy's channel), reads this machine's
    // records and decides; each outcome that is not a plain "take it" is logged. Nothing is
    // downloaded. Called once, by Start or by the check mode.
    Choice Choose();

    enum class StartOutcome {
        Downloading,  // the chosen release is being downloaded
        UpToDate,     // nothing to install: the flow has finished and asks for the relaunch
        Failed,       // the product cannot be updated: refused, unknown, unsupported, an error
    };
    // Choose, then start the download of the chosen release. The front end starts listening to
    // the manager's product-changed events after this call.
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

private:
    UpdateFlow::Observation Observe() const;
    void Perform(UpdateFlow::Action action, const UpdateFlow::Observation& product);
    // An update-manager operation that threw: logged once and handled like the "error" state.
    void Fail(const char* where, const std::exception& error);
    // The download of the chosen release; false when it cannot be launched.
    bool LaunchDownload();
    // After a complete installation: the chosen version becomes the installed-version record.
    void RecordInstalledVersion();

    UpdateManager::UpdateManager& m_manager;
    UpdateManager::ProductKey m_key;
    ReleasePolicy m_policy;
    // $XDG_STATE_HOME/updater; empty when there is no state folder (nothing is kept then).
    std::string m_stateFolder;
    // The version Start chose to install.
    std::string m_chosenVersion;
    UpdateFlow m_flow;
};

}  // namespace Velmora::Updater
