/*
 * Answers the stored override when there is one, else parses the release text from uname; a failed
 * uname gives 0.0.0.
 */
#include "platform/OsVersion.h"

#include <sys/utsname.h>

namespace Velmora::Platform {
namespace {

std::optional<OsVersion>& Override() {
    // Empty until SetOsVersionOverride fills it.
    static std::optional<OsVersion> value;
    return value;
}

}  // namespace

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
