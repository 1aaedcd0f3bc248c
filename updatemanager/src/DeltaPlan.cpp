#include "DeltaPlan.h"

#include <algorithm>

#include "common/Log.h"
#include "download/BaseCache.h"

namespace Velmora::UpdateManager {
namespace {

const char* const kChannel = "update_manager";

}  // namespace

void DeltaPlan::Offer(const DownloadRelease& release, std::vector<ReleaseDelta> deltas) {
    m_release = release;
    m_offered = std::move(deltas);
}

std::optional<DownloadPatch> DeltaPlan::Choose(const std::string& baseFolder, const std::string& sku) {
    m_inUse.reset();
    if (m_givenUp || m_offered.empty() || m_release.size <= 0 || baseFolder.empty()) return std::nullopt;
    const BaseCache cache(baseFolder);
    const std::optional<BaseCache::Record> base = cache.ReadWithSha256();
    if (!base) return std::nullopt;
    const auto usable = [&](const ReleaseDelta& delta) {
        return delta.fromSha256 == base->sha256 && delta.size < m_release.size &&
               std::find(base->failedPatches.begin(), base->failedPatches.end(), delta.sha256) ==
                   base->failedPatches.end();
    };
    const auto delta = std::find_if(m_offered.begin(), m_offered.end(), usable);
    if (delta == m_offered.end()) return std::nullopt;
    if (m_announced != delta->sha256) {
        m_announced = delta->sha256;
        VELMORA_LOG(kChannel, LogInfo,
                    "Delta update for " << sku << ": " << delta->size << " bytes instead of " << m_release.size);
    }
    m_inUse = DownloadPatch{delta->permalink, delta->size, delta->sha256, delta->fromSha256, baseFolder};
    return m_inUse;
}

void DeltaPlan::GiveUp(const std::string& reason, const std::string& sku) {
    if (!m_inUse) return;
    VELMORA_LOG(kChannel, LogWarning,
                "Delta update for " << sku << " failed (" << reason << "): downloading the full release");
    const BaseCache cache(m_inUse->baseFolder);
    // A patch stopped half-way is of no more use than a failed one.
    cache.RemovePatch();
    if (reason == BaseCache::kNoBase || reason == BaseCache::kBaseChanged) {
        // A base that is not what its record says can make nothing: it goes, and the next
        // installation keeps a new one.
        cache.Remove();
    } else {
        std::string error;
        if (!cache.RecordFailedPatch(m_inUse->sha256, &error)) {
            // Then the next run tries the patch once more; this one still ends.
            VELMORA_LOG(kChannel, LogError, "Cannot record the failed patch for " << sku << ": " << error);
        }
    }
    m_inUse.reset();
    m_givenUp = true;
}

}  // namespace Velmora::UpdateManager
