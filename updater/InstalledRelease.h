#pragma once
// What a run installed, for the step after the update (the health window and a revert): the
// product's SKU, the version now installed, and whether an installer installed it (a ZIP archive
// is unpacked instead, and never reverted). A plain value.

#include <string>

namespace Velmora::Updater {

struct InstalledRelease {
    std::string sku;
    std::string version;
    bool byInstaller = true;
};

}  // namespace Velmora::Updater
