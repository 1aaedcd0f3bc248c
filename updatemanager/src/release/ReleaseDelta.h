#pragma once
// One patch a release item lists in its "deltas": it makes the release out of the file whose
// SHA-256 is `fromSha256` (an earlier release), for a delta update. None of it is signed: what
// the patch makes is checked against the release's own size and digests like a download. A plain
// value.

#include <cstdint>
#include <string>

namespace Velmora::UpdateManager {

struct ReleaseDelta {
    std::string fromSha256;  // "from_sha256", lower-case hexadecimal
    std::string permalink;   // "permalink": where the patch is downloaded from
    std::int64_t size = 0;   // "size": the patch's own size in bytes
    std::string sha256;      // "sha256": the patch's own SHA-256, lower-case hexadecimal
};

}  // namespace Velmora::UpdateManager
