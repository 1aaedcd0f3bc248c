/*
 * Compares and prints product keys by both fields, so two keys with the same id but different
 * types stay distinct, and defines the fixed names.
 */
#include "release/ProductKey.h"

#include <tuple>

#ifndef UPDATER_PLATFORM_NAME
#define UPDATER_PLATFORM_NAME "windows"
#endif

namespace Velmora::UpdateManager {

const char* const kSoftType = "soft";
const char* const kFirmwareType = "firmware";
const char* const kManualType = "manual";
const char* const kPlatformName = UPDATER_PLATFORM_NAME;

bool operator<(const ProductKey& a, const ProductKey& b) {
    // The types are compared only when the ids are equal: with id 7 in both, "firmware" sorts
    // before "soft".
    return std::tie(a.id, a.type) < std::tie(b.id, b.type);
}

bool operator==(const ProductKey& a, const ProductKey& b) {
    return a.id == b.id && a.type == b.type;
}

bool operator!=(const ProductKey& a, const ProductKey& b) {
    return !(a == b);
}

std::ostream& operator<<(std::ostream& out, const ProductKey& key) {
    return out << key.ToString();
}

}  // namespace Velmora::UpdateManager
