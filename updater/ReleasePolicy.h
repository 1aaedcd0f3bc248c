#pragma once
// What the command line asks of the release policy for one run: the channel to ask, the version
// the product says it has, and whether the installed-version floor holds. A plain value.

#include <optional>
#include <string>

namespace Velmora::Updater {

struct ReleasePolicy {
    std::string channel = "latest";               // --channel: the last segment of the request
    std::optional<std::string> installedVersion;  // --installed-version: nothing when not given
    bool allowDowngrade = false;                  // --allow-downgrade
};

}  // namespace Velmora::Updater
