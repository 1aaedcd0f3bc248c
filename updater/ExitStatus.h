#pragma once
// The exit statuses of an update that ended without its installation, beside 0 and 1: the same
// in the window and in the console. Constants only.

namespace Velmora::Updater::ExitStatus {

constexpr int kUpdateFailed = 3;   // "Update failed."
constexpr int kInstallFailed = 4;  // "Install failed." (the installer is kept)
constexpr int kStopped = 130;      // console: stopped by Ctrl-C or SIGTERM

}  // namespace Velmora::Updater::ExitStatus
