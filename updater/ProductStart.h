#pragma once
// The run's last step, once the update is over: the product is started again with the relaunch
// arguments. After a release was installed by an installer, with a health window
// (--health-seconds), the product starts as this process's child and is watched (HealthWatch); a
// release that did not start is replaced by the one installed before it (ReleaseRevert), and the
// product is then started once more, not watched, so a revert never loops. In every other case
// (up to date, a ZIP archive, --health-seconds 0, or where a child could not outlive this
// process) the product takes this process's place, as it always did. Main thread; call it once no
// other thread has work left and nothing holds the product's lock (a product started here may
// start the updater again at once).

#include <optional>
#include <string>
#include <vector>

#include "InstalledRelease.h"

namespace Velmora::Updater {

class ProductStart {
public:
    struct Request {
        std::vector<std::string> arguments;      // the relaunch arguments (not empty)
        std::optional<InstalledRelease> installed;  // what this run installed, when it did
        int healthSeconds = 0;
    };

    // The exit status: 0 (the product started well, or was stopped by the user), 1 (it could not be
    // started), ReleaseRevert's statuses. Does not return when the product took this process's
    // place.
    static int Run(const Request& request);

    // The program path of the first relaunch argument: one leading and then one trailing double
    // quote removed.
    static std::string ProgramPath(const std::string& firstRelaunchArg);

private:
    // The product in this process's place; when that fails the process ends with status 1.
    [[noreturn]] static void StartInPlace(const std::vector<std::string>& arguments);
    // Starts the product and lets it run on. False when it could not be started (logged).
    static bool StartAndLeave(const std::vector<std::string>& arguments, const std::string& sku);
};

}  // namespace Velmora::Updater
