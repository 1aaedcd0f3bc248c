#pragma once
// The name under which the updater keeps a product's files (its installed-version record, its
// base of delta updates): one plain file name per SKU, and another for every other SKU. Pure.

#include <string>

namespace Velmora::UpdateManager {

// The SKU with every byte but letters, digits, '_', '-' and a '.' that does not lead written
// %XX: no "/", no leading ".", so neither "." nor ".." nor a hidden name. A name that would pass
// 200 bytes is "sha256-<hex of the SKU>" instead.
std::string SkuFileName(const std::string& sku);

}  // namespace Velmora::UpdateManager
