#pragma once
// Reads the fixed file version from a Windows program file's own version resource (PE/COFF
// images, 32- and 64-bit): on Windows through the system (GetFileVersionInfoW, VerQueryValueW),
// elsewhere portably. The portable reader checks every offset and size taken from the file
// against the file's bounds: a truncated or hostile file reads as "no version". Thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Velmora::Platform {

// The file version of VS_FIXEDFILEINFO: most and least significant double words.
struct FixedFileVersion {
    std::uint32_t fileVersionMS = 0;
    std::uint32_t fileVersionLS = 0;
};

// The fixed file version of the file at `path` (UTF-8), or nothing when the file cannot be
// read, is no PE image, or has no valid version resource. Reads only the parts it needs.
std::optional<FixedFileVersion> ReadFixedFileVersion(const std::string& path);

// The portable reader for an image held in memory (tests and fuzzing; any platform).
std::optional<FixedFileVersion> ParseFixedFileVersion(const unsigned char* data, std::size_t size);

}  // namespace Velmora::Platform
