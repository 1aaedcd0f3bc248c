#pragma once
// The key by which the update manager finds a product: its id (SKU or numeric product id) and
// its type. Keys order by id, then by type. Also the fixed type and platform names.

#include <ostream>
#include <string>

namespace Velmora::UpdateManager {

extern const char* const kSoftType;      // "soft"
extern const char* const kFirmwareType;  // "firmware"
extern const char* const kManualType;    // "manual"
// The platform segment of resources requests ("windows" unless the build sets another).
extern const char* const kPlatformName;

struct ProductKey {
    std::string id;
    std::string type;

    // "type/id", as log lines write a key.
    std::string ToString() const { return type + "/" + id; }
};

bool operator<(const ProductKey& a, const ProductKey& b);
bool operator==(const ProductKey& a, const ProductKey& b);
bool operator!=(const ProductKey& a, const ProductKey& b);
std::ostream& operator<<(std::ostream& out, const ProductKey& key);

}  // namespace Velmora::UpdateManager
