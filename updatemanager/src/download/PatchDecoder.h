#pragma once
// Applies a zstd patch (written by `zstd --patch-from=BASE`) to its base. The result is decoded
// straight into a file of exactly the release's size, mapped shared, and each newly decoded range
// goes to a BlockHasher right away, so the release's digests are taken in the same pass, as for a
// download. The base is mapped read-only and the patch read from its open file in small steps:
// neither the base nor the result is held in the process's own memory (the decoder keeps about one
// compressed block), and the pages of both are let go again behind the work. The result is bounded
// by the release's size: a patch whose frame states another size, or whose blocks cannot make that
// many bytes (its headers walked once through a read-only mapping), is refused before anything is
// reserved or decoded, and one that would write more fails the moment it does. One frame, no more.
// A base or a result that another program cuts short meanwhile fails the decoding. Runs on the
// caller's thread and blocks; throws nothing (a failure is the outcome's text).

#include <cstdint>
#include <functional>
#include <string>

#include "download/BlockHasher.h"
#include "platform/FileHandle.h"

namespace Velmora::UpdateManager {

class PatchDecoder {
public:
    struct Outcome {
        enum class End {
            Complete,
            Stopped,   // Progress answered false
            BadPatch,  // the patch does not make the release (zstd's refusal, or its frame)
            Failed,    // a file could not be read, reserved or mapped
        };
        End end = End::Failed;
        std::int64_t written = 0;  // bytes of the result decoded and handed to the hasher
        std::string error;         // why it failed (zstd's own words where zstd refused)
        BlockHasher::Result digests;  // the hasher's, finished (void unless Complete)
    };
    // Told the bytes decoded so far after each range handed to the hasher; false stops.
    using Progress = std::function<bool(std::int64_t written)>;

    // The base (read-only) and the patch, open; neither is owned, both must stay open.
    PatchDecoder(const Platform::FileHandle& base, std::int64_t baseSize, const Platform::FileHandle& patch,
                 std::int64_t patchSize);

    // Makes the open (read-write) `result` exactly `resultSize` bytes long (its space
    // reserved on disk) and decodes the patch into it, handing the result to `hasher`, which it
    // finishes (the hasher reads the mapping, so it is done before the mapping goes). Complete
    // only when the patch held exactly one frame that made exactly `resultSize` bytes.
    Outcome DecodeInto(const Platform::FileHandle& result, std::int64_t resultSize, BlockHasher& hasher,
                       const Progress& progress) const;

private:
    struct Mappings;
    Outcome Decode(Mappings& mappings, const Platform::FileHandle& resultFile, std::int64_t resultSize,
                   BlockHasher& hasher, const Progress& progress) const;

    const Platform::FileHandle& m_base;
    std::int64_t m_baseSize;
    const Platform::FileHandle& m_patch;
    std::int64_t m_patchSize;
};

}  // namespace Velmora::UpdateManager
