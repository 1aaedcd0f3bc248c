#include "platform/OsVersion.h"

#include "platform/Win32_windows.h"

// The running Windows as VerifyVersionInfoW sees it (with the compatibility the executable's
// manifest declares): each part is the largest value for which "at least" holds.

namespace Velmora::Platform {
namespace {

std::optional<OsVersion>& Override() {
    static std::optional<OsVersion> value;
    return value;
}

// Whether the system is at least `version` in the parts up to `part` (those before it equal).
bool AtLeast(const OsVersion& version, int part) {
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.dwMajorVersion = version.majorVersion;
    wanted.dwMinorVersion = version.minorVersion;
    wanted.wServicePackMajor = version.servicePackMajor;
    DWORD type = VER_MAJORVERSION;
    ULONGLONG mask = ::VerSetConditionMask(0, VER_MAJORVERSION, part == 0 ? VER_GREATER_EQUAL : VER_EQUAL);
    if (part >= 1) {
        type |= VER_MINORVERSION;
        mask = ::VerSetConditionMask(mask, VER_MINORVERSION, part == 1 ? VER_GREATER_EQUAL : VER_EQUAL);
    }
    if (part >= 2) {
        type |= VER_SERVICEPACKMAJOR;
        mask = ::VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    }
    return ::VerifyVersionInfoW(&wanted, type, mask) != FALSE;
}

// The largest value of `part` (0 to 255) for which AtLeast holds, the parts before it kept.
std::uint16_t Largest(OsVersion version, int part) {
    std::uint16_t& value = part == 0 ? version.majorVersion : part == 1 ? version.minorVersion : version.servicePackMajor;
    std::uint16_t low = 0;
    std::uint16_t high = 255;
    while (low < high) {
        const auto middle = static_cast<std::uint16_t>((low + high + 1) / 2);
        value = middle;
        if (AtLeast(version, part)) {
            low = middle;
        } else {
            high = static_cast<std::uint16_t>(middle - 1);
        }
    }
    return low;
}

}  // namespace

OsVersion GetOsVersion() {
    if (Override()) return *Override();
    OsVersion version;
    version.majorVersion = Largest(version, 0);
    version.minorVersion = Largest(version, 1);
    version.servicePackMajor = Largest(version, 2);
    return version;
}

void SetOsVersionOverride(std::optional<OsVersion> version) {
    Override() = version;
}

}  // namespace Velmora::Platform
