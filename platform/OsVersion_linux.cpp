#include "platform/OsVersion.h"

#include <sys/utsname.h>

#include <cctype>

namespace Velmora::Platform {
namespace {

std::optional<OsVersion>& Override() {
    static std::optional<OsVersion> value;
    return value;
}

}  // namespace

OsVersion ParseKernelRelease(const std::string& release) {
    std::uint16_t parts[3] = {0, 0, 0};
    std::size_t pos = 0;
    for (int i = 0; i < 3 && pos <= release.size(); ++i) {
        std::uint32_t value = 0;
        while (pos < release.size() && std::isdigit(static_cast<unsigned char>(release[pos]))) {
            value = value * 10 + static_cast<std::uint32_t>(release[pos] - '0');
            if (value > 65535) value = 65535;  // saturate: no real release comes near this
            ++pos;
        }
        parts[i] = static_cast<std::uint16_t>(value);
        // Only a "." continues the version; "-18-amd64" and the like end it.
        if (pos >= release.size() || release[pos] != '.') break;
        ++pos;
    }
    return OsVersion{parts[0], parts[1], parts[2]};
}

OsVersion GetOsVersion() {
    if (Override()) return *Override();
    utsname name{};
    if (uname(&name) != 0) return OsVersion{};
    return ParseKernelRelease(name.release);
}

void SetOsVersionOverride(std::optional<OsVersion> version) {
    Override() = version;
}

}  // namespace Velmora::Platform
