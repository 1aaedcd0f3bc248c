#pragma once
// Which patch a product's download takes in this run, and the fallback to the whole release. A
// patch is taken when the product's base (BaseCache) was recorded with the patch's from_sha256,
// the release states its size, the patch is smaller than the release, and it has not failed
// against this base before. A delta update that fails is given up once and for the whole run: one
// warning names the reason, the failure is remembered with the base (a base that is missing or
// changed is removed instead), and every later launch downloads the whole release; so no failure
// can loop, in this run or the next. Part of the manager's product record; used on the manager's
// thread only. Throws nothing.

#include <optional>
#include <string>
#include <vector>

#include "download/DownloadPatch.h"
#include "download/DownloadRelease.h"
#include "release/ReleaseDelta.h"

namespace Velmora::UpdateManager {

class DeltaPlan {
public:
    // The patches the product's description lists for `release`, the release its download is
    // launched for.
    void Offer(const DownloadRelease& release, std::vector<ReleaseDelta> deltas);

    // The patch for the next launch of `sku`'s download, with `baseFolder` (the product's
    // BaseCache; empty: no cache); nothing: the whole release. The first time a patch is taken the
    // info log says "Delta update for <SKU>: <patch bytes> bytes instead of <release bytes>".
    std::optional<DownloadPatch> Choose(const std::string& baseFolder, const std::string& sku);

    // The download launched last is a delta update.
    bool InUse() const { return m_inUse.has_value(); }

    // Gives the delta update in use up for `reason` ("base changed", "patch digest wrong", ...):
    // logged once at warning, the patch recorded as failed against the base (or a missing or
    // changed base removed), and no patch taken again in this run.
    void GiveUp(const std::string& reason, const std::string& sku);

    // How often this run gave a delta update up (at most once).
    int Fallbacks() const { return m_givenUp ? 1 : 0; }

private:
    DownloadRelease m_release;
    std::vector<ReleaseDelta> m_offered;
    std::optional<DownloadPatch> m_inUse;
    std::string m_announced;  // the SHA-256 of the patch the info log named
    bool m_givenUp = false;
};

}  // namespace Velmora::UpdateManager
