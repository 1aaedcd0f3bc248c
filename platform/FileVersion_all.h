#pragma once
// Platform sources only: the portable reader of a PE image's fixed file version (FileVersion.h),
// over any source of the image's bytes.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/FileVersion.h"

namespace Velmora::Platform {

// Random access to the image's bytes; every read is checked against the end.
class PeByteSource {
public:
    virtual ~PeByteSource() = default;
    virtual bool Read(std::uint64_t offset, void* out, std::size_t count) = 0;
};

// The fixed file version of the image `source` reads, or nothing (see FileVersion.h).
std::optional<FixedFileVersion> ParsePeFixedFileVersion(PeByteSource& source);

}  // namespace Velmora::Platform
