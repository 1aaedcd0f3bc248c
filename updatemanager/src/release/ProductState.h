#pragma once
// The states a product moves through, with the display texts of log lines and dumps.

#include <cstdint>

namespace Velmora::UpdateManager {

enum ProductState : std::int32_t {
    Unknown = 0,
    UpToDate = 1,
    UpdateNeeded = 2,
    WaitingForOtherDownloads = 3,
    DownloadInProgress = 4,
    DownloadPaused = 5,
    DownloadInterrupted = 6,
    DownloadError = 7,
    InstallerAvailable = 8,
    InstallerStart = 9,
    InstallInProgress = 10,
    InstallComplete = 11,
    UninstallerStart = 12,
    UninstallInProgress = 13,
    UninstallComplete = 14,
    UnsupportedOS = 15,
    Error = 16,
};

// The display text; "<error state unknown>" outside 0..16.
const char* ProductStateToString(std::int32_t state);

}  // namespace Velmora::UpdateManager
