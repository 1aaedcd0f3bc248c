#include "platform/OsVersion.h"

#include <cctype>

// Kernel release texts, read the same way on every platform.

namespace Velmora::Platform {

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

}  // namespace Velmora::Platform
