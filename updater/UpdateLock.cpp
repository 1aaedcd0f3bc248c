/*
 * Each attempt resolves the state folder, builds a lock file name from the SKU and tries the lock
 * there. Take keeps the result in the object's own lock, while OtherUpdateEnded uses a throwaway
 * one with a zero wait, so asking never leaves this object holding anything.
 */
#include "UpdateLock.h"

#include <optional>
#include <utility>

#include "common/Log.h"
#include "platform/KnownFolders.h"
#include "release/SkuFileName.h"

namespace Velmora::Updater {

namespace {

using Result = Platform::InstanceLock::Result;
const char* const kChannel = "update_manager";

// Takes `lock` on the SKU's lock file, waiting up to `wait`.
Result Acquire(Platform::InstanceLock& lock, const std::string& sku, std::chrono::milliseconds wait,
               std::string& reason) {
    const std::optional<std::string> state = Platform::QueryKnownFolder(Platform::KnownFolder::State);
    // Without a state folder there is no place for the file, so this is Failed rather than Busy:
    // callers can tell a broken setup from a running update.
    if (!state) {
        reason = "no state folder (HOME is not set)";
        return Result::Failed;
    }
    return lock.Acquire(*state, {"updater", "locks"}, UpdateManager::SkuFileName(sku) + ".lock", wait, &reason);
}

}  // namespace

UpdateLock::UpdateLock(std::string sku) : m_sku(std::move(sku)) {}

Result UpdateLock::Take(std::chrono::milliseconds wait) {
    std::string reason;
    const Result result = Acquire(m_lock, m_sku, wait, reason);
    if (result == Result::Busy) {
        VELMORA_LOG(kChannel, LogInfo, "Another updater of " << m_sku << " is running (" << reason << ")");
    } else if (result == Result::Failed) {
        VELMORA_LOG(kChannel, LogError, "Cannot make sure that only one update of " << m_sku << " runs: " << reason);
    }
    return result;
}

bool UpdateLock::OtherUpdateEnded() {
    // A lock already held here answers the question without a probe.
    if (m_lock.Held()) return true;
    Platform::InstanceLock probe;
    std::string reason;
    // The probe lets go as it goes out of scope.
    return Acquire(probe, m_sku, std::chrono::milliseconds(0), reason) != Result::Busy;
}

}  // namespace Velmora::Updater
