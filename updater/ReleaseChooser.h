#pragma once
// The release policy's step for one product, before anything is downloaded: registers the
// product with the manager on the policy's channel (the manager asks the server and merges the
// answer), reads this machine's records under $XDG_STATE_HOME/updater (the installed-version
// record, which is the floor and, when the product gives no version, its installed version; the
// versions that did not start here; the rollout cohort), decides with ReleaseSelection, and logs
// every outcome but a
// plain "take it". After a complete installation it records the installed version. Neither JUCE
// nor any output device is used. One thread; the manager outlives the chooser.

#include <optional>
#include <string>

#include "ReleasePolicy.h"
#include "UpdateManager.h"
#include "release/ProductKey.h"
#include "release/ReleaseOffer.h"
#include "release/ReleaseSelection.h"

namespace Velmora::Updater {

class ReleaseChooser {
public:
    ReleaseChooser(UpdateManager::UpdateManager& manager, const UpdateManager::ProductKey& key,
                   const ReleasePolicy& policy);

    struct Choice {
        bool answered = false;  // the server answered the resources request
        std::optional<UpdateManager::ReleaseOffer> offer;  // what it offered for the product
        // The version the decision took as installed: the product's word (--installed-version),
        // else the installed-version record; nothing when neither says.
        std::optional<std::string> installed;
        UpdateManager::ReleaseSelection::Decision decision;
    };
    // Registers the product and decides (a release not for this system is not offered). Never
    // throws: a failure is logged and gives a choice of nothing.
    Choice Choose();

    // After a complete installation of `version`: the installed-version record says so. A record
    // that cannot be written is logged; the installation stands.
    void RecordInstalled(const std::string& version) const;

private:
    UpdateManager::UpdateManager& m_manager;
    UpdateManager::ProductKey m_key;
    ReleasePolicy m_policy;
    // $XDG_STATE_HOME/updater; empty when there is no state folder (nothing is kept then).
    std::string m_stateFolder;
};

}  // namespace Velmora::Updater
