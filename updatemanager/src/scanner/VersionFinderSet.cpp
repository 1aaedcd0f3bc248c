/*
 * Runs the finders in the order they were added and condenses their answers into one version text.
 */
#include "scanner/VersionFinderSet.h"

#include "common/Log.h"

namespace Velmora::UpdateManager {

VersionFinderSet::~VersionFinderSet() = default;

void VersionFinderSet::Add(std::unique_ptr<VersionFinder> finder) {
    m_finders.push_back(std::move(finder));
}

bool VersionFinderSet::FindVersion(std::string& version, bool& exists) const {
    exists = false;
    version = "unknown";
    for (const auto& finder : m_finders) {
        bool finderExists = false;
        const bool found = finder->FindVersion(version, finderExists);
        // Gathered over the finders tried so far: a later one without a file must not undo an
        // earlier one's hit, which keeps "unknown" from becoming "not_installed".
        exists = exists || finderExists;
        if (found) return true;
    }
    if (!exists) version = "not_installed";
    VELMORA_LOG("update_manager", LogDebug, "VersionFinderSet: Didn't find any version number.");
    return false;
}

}  // namespace Velmora::UpdateManager
