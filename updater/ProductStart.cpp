#include "ProductStart.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "HealthWatch.h"
#include "ReleaseRevert.h"
#include "common/Log.h"
#include "common/PathText.h"
#include "platform/Console.h"
#include "platform/ProductProcess.h"
#include "platform/Relaunch.h"

namespace Velmora::Updater {
namespace {

const char* const kChannel = "update_manager";

}  // namespace

std::string ProductStart::ProgramPath(const std::string& firstRelaunchArg) { return UnquotePath(firstRelaunchArg); }

int ProductStart::Run(const Request& request) {
    if (request.arguments.empty()) return 0;
    const std::optional<InstalledRelease>& installed = request.installed;
    if (!installed || request.healthSeconds <= 0) StartInPlace(request.arguments);
    if (!installed->byInstaller) {
        VELMORA_LOG(kChannel, LogInfo,
                    "No health window for " << installed->sku << " " << installed->version
                                            << ": an archive is not reverted");
        StartInPlace(request.arguments);
    }
    if (!Platform::ProductProcess::CanOutliveThisProcess()) {
        VELMORA_LOG(kChannel, LogInfo,
                    "No health window for " << installed->sku << " " << installed->version
                                            << ": the updater leads the terminal's session");
        StartInPlace(request.arguments);
    }

    // Ctrl-C or SIGTERM during the watch ends it (the window mode has set no handler of its own).
    Platform::RequestStops();
    const HealthWatch::Outcome outcome = HealthWatch::Watch(ProgramPath(request.arguments.front()), request.arguments,
                                                            std::chrono::seconds(request.healthSeconds));
    switch (outcome.verdict) {
        case HealthWatch::Verdict::NotStarted:
            VELMORA_LOG(kChannel, LogError, "Could not start " << installed->sku << " again: " << outcome.how);
            return 1;
        case HealthWatch::Verdict::StartedWell:
            VELMORA_LOG(kChannel, LogInfo,
                        installed->sku << " " << installed->version << " started well (" << outcome.how << ")");
            return 0;
        case HealthWatch::Verdict::FailedToStart:
            break;
    }
    // The revert is an installation again: whatever keeps other runs for the product out (let go
    // before the watch) is to be taken back here, before anything is written.
    if (!ReleaseRevert(installed->sku, installed->version).Run(outcome.how)) return ReleaseRevert::kNotRevertedStatus;
    StartAndLeave(request.arguments, installed->sku);
    return ReleaseRevert::kRevertedStatus;
}

void ProductStart::StartInPlace(const std::vector<std::string>& arguments) {
    // Lines written with no line end must reach the output before the process image goes.
    std::cout.flush();
    Platform::RelaunchProcess(ProgramPath(arguments.front()), arguments);
    // The start failed after this process gave up its own signal state for the product's: it ends
    // at once, as it always did, with no static destruction.
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(1);
}

bool ProductStart::StartAndLeave(const std::vector<std::string>& arguments, const std::string& sku) {
    Platform::ProductProcess product;
    std::string error;
    if (!product.Start(ProgramPath(arguments.front()), arguments, &error)) {
        VELMORA_LOG(kChannel, LogError, "Could not start " << sku << " again: " << error);
        return false;
    }
    return true;
}

}  // namespace Velmora::Updater
