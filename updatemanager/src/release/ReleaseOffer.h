#pragma once
// One release as the resources answer's item for a product states it, before any check: the
// members its signature covers and the policy members beside them, as written. A plain value;
// ReleaseSignature says whether it is signed, ReleaseSelection whether to take it.

#include <cstdint>
#include <optional>
#include <string>

namespace Velmora::UpdateManager {

struct ReleaseOffer {
    std::string sku;        // "product_sku"
    std::string version;    // "version"
    std::int64_t size = 0;  // "size"; 0 when not stated
    std::string sha256;     // "sha256" in lower case; empty when not stated
    std::string signature;  // "signature" (base64); empty when not stated
    // "expires": the time after which the item is refused, RFC 3339 (signed, version-2 text).
    std::optional<std::string> expires;
    // "rollout": the percentage of machines offered the release (not signed); absent: all.
    std::optional<std::string> rollout;
};

}  // namespace Velmora::UpdateManager
