#include "ReleaseRevert.h"

#include <optional>

#include "UpdateLock.h"
#include "UpdateManager.h"
#include "common/Log.h"
#include "download/BaseCache.h"
#include "install/ReleaseReinstall.h"
#include "platform/KnownFolders.h"
#include "release/FailedVersionRecord.h"
#include "release/InstalledVersionRecord.h"
#include "release/ProductKey.h"

namespace Velmora::Updater {
namespace {

const char* const kChannel = "update_manager";

std::string StateFolder() {
    const std::optional<std::string> state = Platform::QueryKnownFolder(Platform::KnownFolder::State);
    return state ? *state + "/updater" : std::string();
}

}  // namespace

ReleaseRevert::ReleaseRevert(const std::string& sku, const std::string& failedVersion)
    : m_sku(sku), m_failedVersion(failedVersion) {}

bool ReleaseRevert::Run(const std::string& how) const {
    const std::string stateFolder = StateFolder();
    // First: whatever happens next (no earlier release, this process killed during the revert),
    // the version is never taken again.
    RecordFailed(stateFolder);

    const std::string head = "Version " + m_failedVersion + " of " + m_sku + " did not start (" + how + ")";
    const std::string folder = UpdateManager::UpdateManager::BaseFolderOf(m_sku);
    UpdateManager::ReleaseReinstall reinstall(folder, UpdateManager::ProductKey{m_sku, UpdateManager::kSoftType});
    if (folder.empty() || !reinstall.Kept()) {
        VELMORA_LOG(kChannel, LogError, head << "; no earlier release is kept");
        return false;
    }
    const std::string earlier = reinstall.Kept()->version;
    std::string reason;
    // An installation again: the product's lock is taken back (the update let it go before the
    // product started), so no other updater of the product runs beside the earlier installer.
    UpdateLock lock(m_sku);
    if (lock.Take() != Platform::InstanceLock::Result::Acquired) {
        VELMORA_LOG(kChannel, LogError,
                    head << "; the kept release " << earlier
                         << " could not be installed again (another update of the product is running)");
        return false;
    }
    if (!reinstall.Check(reason)) {
        VELMORA_LOG(kChannel, LogError,
                    head << "; the kept release " << earlier << " could not be installed again (" << reason << ")");
        return false;
    }
    VELMORA_LOG(kChannel, LogWarning, head << "; installing " << earlier << " again");
    if (!reinstall.Install(reason)) {
        VELMORA_LOG(kChannel, LogError,
                    head << "; the kept release " << earlier << " could not be installed again (" << reason << ")");
        return false;
    }

    std::string error;
    // The revert is the one move below the floor: the record says what is installed now.
    if (!stateFolder.empty() && !UpdateManager::InstalledVersionRecord(stateFolder, m_sku).Write(earlier, &error)) {
        VELMORA_LOG(kChannel, LogError,
                    "Could not record the installed version " << earlier << " of " << m_sku << ": " << error);
    }
    // The next installation then keeps this release as the one to go back to, never the failed one.
    if (!UpdateManager::BaseCache(folder).RestorePrevious(&error)) {
        VELMORA_LOG(kChannel, LogWarning,
                    "Could not make " << m_sku << " " << earlier << " the base of delta updates again: " << error);
    }
    VELMORA_LOG(kChannel, LogInfo, m_sku << " " << earlier << " was installed again.");
    return true;
}

void ReleaseRevert::RecordFailed(const std::string& stateFolder) const {
    std::string error;
    if (stateFolder.empty()) {
        error = "no state folder (HOME is not set)";
    } else if (UpdateManager::FailedVersionRecord(stateFolder, m_sku).Add(m_failedVersion, &error)) {
        VELMORA_LOG(kChannel, LogInfo, "Version " << m_failedVersion << " of " << m_sku << " recorded as failed to start");
        return;
    }
    VELMORA_LOG(kChannel, LogError,
                "Could not record that version " << m_failedVersion << " of " << m_sku << " did not start: " << error);
}

}  // namespace Velmora::Updater
