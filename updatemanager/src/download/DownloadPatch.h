#pragma once
// A patch that makes a release out of the product's base (BaseCache: the release installed last)
// for a delta update: where it is downloaded from, its own size and SHA-256 (it is checked like
// any download), the SHA-256 of the file it applies to, and the base's folder. Nothing of it is
// signed: the release it makes is checked against the release's own size and digests. A plain
// value.

#include <cstdint>
#include <string>

namespace Velmora::UpdateManager {

struct DownloadPatch {
    std::string url;
    std::int64_t size = 0;
    std::string sha256;      // the patch's own, hexadecimal
    std::string fromSha256;  // the base's it applies to, hexadecimal
    std::string baseFolder;  // BaseCache's folder of the product
};

}  // namespace Velmora::UpdateManager
