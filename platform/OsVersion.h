#pragma once
// The running operating system's version as major.minor.service pack, the form in which
// releases state the systems they support. Thread-safe except for the test override.

#include <cstdint>
#include <optional>
#include <string>

namespace Velmora::Platform {

struct OsVersion {
    std::uint16_t majorVersion = 0;
    std::uint16_t minorVersion = 0;
    std::uint16_t servicePackMajor = 0;
};

// The version this process runs on. Windows: as VerifyVersionInfoW (with VerSetConditionMask)
// answers it. Linux: the kernel release major.minor.patch from uname, the patch level standing in
// the service pack's place (each part cut to 16 bits).
OsVersion GetOsVersion();

// Reads a kernel release text such as "6.1.0-18-amd64" (any platform): leading digits of the first three
// dot-separated parts; a missing or digit-less part reads as 0, a larger one as 65535.
OsVersion ParseKernelRelease(const std::string& release);

// Tests only: makes GetOsVersion answer `version` (nullopt restores the real answer).
// Not for concurrent use with GetOsVersion.
void SetOsVersionOverride(std::optional<OsVersion> version);

}  // namespace Velmora::Platform
