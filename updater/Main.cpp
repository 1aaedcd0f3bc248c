// Process entry of the updater: the user's language, then the command line (help, version and
// usage errors are answered before anything else starts, the log engine included); the check
// mode (--check) only asks and prints, without the GUI framework. Otherwise the update starts at
// once on a thread of its own (the resources request, the release policy, the download), and
// meanwhile the front end is chosen and made: without a display (or with --no-window) the
// console follows the update, before and without the GUI framework; otherwise the JUCE
// application follows it in its window. Either way the updated product is then started in place
// of this process when the update asked for it.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/filesystem/path.hpp>

#include <juce_gui_basics/juce_gui_basics.h>

#include "CommandLine.h"
#include "ConsoleUpdater.h"
#include "JUCEUpdaterApplication.h"
#include "Translation.h"
#include "UpdateCheck.h"
#include "UpdateStarter.h"
#include "common/LifecycleOutput.h"
#include "common/Log.h"
#include "platform/Console.h"
#include "platform/Display.h"
#include "platform/MappedFileGuard.h"
#include "platform/ProcessArguments.h"
#include "platform/ProcessInfo.h"

namespace {

using Velmora::Updater::CommandLine;
using Velmora::Updater::ConsoleUpdater;
using Velmora::Updater::JUCEUpdaterApplication;
using Velmora::Updater::Translation;
using Velmora::Updater::UpdateCheck;
using Velmora::Updater::UpdateStarter;

std::string ServerOf(const CommandLine& commandLine) {
    return commandLine.server.empty() ? JUCEUpdaterApplication::defaultResourcesServer : commandLine.server;
}

juce::JUCEApplicationBase* CreateUpdaterApplication() {
    return new JUCEUpdaterApplication();
}

// The catalogs installed with this executable: the same way from the binary to them in the
// build tree, after `cmake --install` and in the package (bin/ -> share/locale/). Empty (the
// system's folder) when the system cannot name the executable.
std::string CatalogFolder() {
    const std::string executable = Velmora::Platform::GetExecutablePath();
    if (executable.empty()) return std::string();
    return (boost::filesystem::path(executable).parent_path() / UPDATER_CATALOG_DIR_FROM_BINARY)
        .lexically_normal()
        .string();
}

// The answer to a command line that asks for no update, or cannot start one; nothing otherwise.
std::optional<int> AnswerWithoutUpdate(const CommandLine& commandLine) {
    if (commandLine.help) {
        CommandLine::PrintUsage();
        return 0;
    }
    if (commandLine.version) {
        CommandLine::PrintVersion();
        return 0;
    }
    if (commandLine.unknownOption) {
        commandLine.PrintUsageError();
        return CommandLine::kUsageErrorStatus;
    }
    if (!commandLine.invalidValue.empty()) {
        std::cerr << commandLine.invalidValue << std::endl;
        return CommandLine::kInvalidValueStatus;
    }
    if (!commandLine.valid) {
        CommandLine::PrintUsage();
        return 1;
    }
    return std::nullopt;
}

// Whether the display answers; one that takes the connection and stays silent gets a few seconds
// (an X server answers in milliseconds), then the update goes on in the console.
bool WindowCanBeShown() {
    constexpr std::chrono::seconds kDisplayAnswerTime(5);
    switch (Velmora::Platform::ProbeDisplay(kDisplayAnswerTime)) {
        case Velmora::Platform::DisplayAnswer::Available:
            return true;
        case Velmora::Platform::DisplayAnswer::Missing:
            return false;
        case Velmora::Platform::DisplayAnswer::Silent:
            break;
    }
    VELMORA_LOG("update_manager", Velmora::LogWarning,
                "The display " << std::getenv("DISPLAY") << " has not answered in " << kDisplayAnswerTime.count()
                               << " s: the update goes on without a window");
    return false;
}

int RunInConsole(const CommandLine& commandLine, std::unique_ptr<UpdateStarter> update) {
    // Progress on a closed or full standard error must not end the update.
    Velmora::Platform::IgnoreBrokenPipes();
    Velmora::Platform::RequestStops();
    JUCEUpdaterApplication::relaunchArgs = commandLine.relaunchArgs;
    int status = 0;
    {
        // Destroyed before the relaunch: the download tasks and the install thread have ended.
        ConsoleUpdater console(std::move(update), STDERR_FILENO);
        status = console.Run();
        JUCEUpdaterApplication::relaunchRequested = console.Relaunch();
    }
    return status;
}

int RunCheck(const CommandLine& commandLine) {
    Velmora::Platform::IgnoreBrokenPipes();
    return UpdateCheck(commandLine.sku, ServerOf(commandLine), commandLine.policy).Run();
}

}  // namespace

int main(int argc, char* argv[]) {
    Velmora::Platform::OpenStandardDescriptors();
    // Before any thread: the digests and delta updates read mapped files another program may cut.
    Velmora::Platform::MappedFileGuard::Install();
    Translation::Open(CatalogFolder());
    const CommandLine commandLine = CommandLine::Parse(Velmora::Platform::GetProcessArguments());
    // Returned before the log engine exists: these answers write nothing else anywhere.
    if (const std::optional<int> status = AnswerWithoutUpdate(commandLine)) return *status;
    if (commandLine.check) {
        // Standard output carries the report alone: the log engine's own lines, when written at
        // all, go to standard error. Set before the engine starts.
        Velmora::SetLifecycleStream(Velmora::LifecycleStream() != nullptr ? &std::cerr : nullptr);
    }

    int status = 0;
    if (commandLine.check) {
        status = RunCheck(commandLine);
    } else {
        // The display probe and the GUI framework's start take most of 100 ms: the resources
        // request does not wait for them.
        auto update = std::make_unique<UpdateStarter>(commandLine.sku, ServerOf(commandLine), commandLine.policy);
        if (commandLine.noWindow || !WindowCanBeShown()) {
            status = RunInConsole(commandLine, std::move(update));
        } else {
            JUCEUpdaterApplication::startedUpdate = std::move(update);
            juce::JUCEApplicationBase::createInstance = &CreateUpdaterApplication;
            // The framework's own result is not the updater's: every ordinary end is status 0.
            juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
            // Still held only when the framework never made the window: its download stops here.
            JUCEUpdaterApplication::startedUpdate.reset();
        }
    }

    JUCEUpdaterApplication::RelaunchStep();

    Velmora::CLog::GetInstance();
    Velmora::CLog::DestroyInstance();
    return status;
}
