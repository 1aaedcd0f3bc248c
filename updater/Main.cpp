// Process entry of the updater: the user's language, then the command line (help, version and
// usage errors are answered before anything else starts, the log engine included); the check
// mode (--check) only asks and prints, without the GUI framework. Otherwise this process takes
// the product's lock first (UpdateLock: another updater of the product running gets one line,
// and a window showing it, instead of an update); then the update starts at once on a thread of
// its own (the resources request, the release policy, the download), and meanwhile the front end
// is chosen and made: without a display (or with --no-window) the console follows the update,
// before and without the GUI framework; otherwise the JUCE application follows it in its window.
// Either way, once the update is over and the lock let go, the product is started again when the
// update asked for it (ProductStart): watched for a while after an installation, in place of this
// process otherwise.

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
#include "FrameworkMain.h"
#include "JUCEUpdaterApplication.h"
#include "ProductStart.h"
#include "Translation.h"
#include "UpdateCheck.h"
#include "UpdateLock.h"
#include "UpdateStarter.h"
#include "common/LifecycleOutput.h"
#include "common/Log.h"
#include "common/TerminalText.h"
#include "platform/Console.h"
#include "platform/Display.h"
#include "platform/MappedFileGuard.h"
#include "platform/PathEncoding.h"
#include "platform/ProcessArguments.h"
#include "platform/ProcessInfo.h"

namespace {

using Velmora::Updater::CommandLine;
using Velmora::Updater::ConsoleUpdater;
using Velmora::Updater::RunFrameworkMain;
using Velmora::Updater::JUCEUpdaterApplication;
using Velmora::Updater::ProductStart;
using Velmora::Updater::Translation;
using Velmora::Updater::UpdateCheck;
using Velmora::Updater::UpdateLock;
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
        CommandLine::PrintMissingSku();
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

int RunInConsole(std::unique_ptr<UpdateStarter> update) {
    // Progress on a closed or full standard error must not end the update.
    Velmora::Platform::IgnoreBrokenPipes();
    Velmora::Platform::RequestStops();
    int status = 0;
    {
        // Destroyed before the relaunch: the download tasks and the install thread have ended.
        ConsoleUpdater console(std::move(update), Velmora::Platform::ConsoleOutput::StandardError());
        status = console.Run();
        JUCEUpdaterApplication::relaunchRequested = console.Relaunch();
        JUCEUpdaterApplication::installedRelease = console.Installed();
    }
    return status;
}

// The update itself, with the product's lock held: the console or the window follows it.
int RunUpdate(const CommandLine& commandLine, int argc, char* argv[]) {
    // The display probe and the GUI framework's start take most of 100 ms: the resources
    // request does not wait for them.
    auto update = std::make_unique<UpdateStarter>(commandLine.sku, ServerOf(commandLine), commandLine.policy);
    if (commandLine.noWindow || !WindowCanBeShown()) return RunInConsole(std::move(update));
    JUCEUpdaterApplication::startedUpdate = std::move(update);
    juce::JUCEApplicationBase::createInstance = &CreateUpdaterApplication;
    // The framework's own result is not the updater's: the window says how the update ended.
    RunFrameworkMain(argc, argv);
    // Still held only when the framework never made the window: its download stops here.
    JUCEUpdaterApplication::startedUpdate.reset();
    return JUCEUpdaterApplication::exitStatus;
}

// Another updater holds the product's lock: nothing of its update is touched. The line goes to
// standard error in both modes; the window shows it too, in place of a second progress bar.
int RunBesideOtherUpdate(const CommandLine& commandLine, std::unique_ptr<UpdateLock> lock, int argc, char* argv[]) {
    Velmora::Platform::IgnoreBrokenPipes();
    Velmora::Platform::ConsoleOutput::StandardError().Write(
        Translation::ForConsoleFilled(UpdateLock::kAlreadyRunning, {{"sku", Velmora::EscapeControls(commandLine.sku)}}) +
        "\n");
    if (!commandLine.noWindow && WindowCanBeShown()) {
        JUCEUpdaterApplication::otherUpdate = std::move(lock);
        juce::JUCEApplicationBase::createInstance = &CreateUpdaterApplication;
        RunFrameworkMain(argc, argv);
        JUCEUpdaterApplication::otherUpdate.reset();
    }
    return UpdateLock::kAlreadyRunningStatus;
}

// The product started again when the update asked for it; otherwise the front end's status.
// Does not return when the product takes this process's place.
int StartProductAgain(const CommandLine& commandLine, int status) {
    if (!JUCEUpdaterApplication::relaunchRequested || commandLine.relaunchArgs.empty()) return status;
    ProductStart::Request request;
    request.arguments = commandLine.relaunchArgs;
    request.installed = JUCEUpdaterApplication::installedRelease;
    request.healthSeconds = commandLine.healthSeconds;
    return ProductStart::Run(request);
}

int RunCheck(const CommandLine& commandLine) {
    Velmora::Platform::IgnoreBrokenPipes();
    return UpdateCheck(commandLine.sku, ServerOf(commandLine), commandLine.policy).Run();
}

}  // namespace

int main(int argc, char* argv[]) {
    Velmora::Platform::OpenStandardDescriptors();
    Velmora::Platform::UseUtf8Paths();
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
    // Held until the process ends or becomes the product (close-on-exec).
    auto lock = std::make_unique<UpdateLock>(commandLine.sku);
    if (commandLine.check) {
        // Asks and prints, changing nothing an update writes: no lock needed, and the answer does
        // not wait for an update that is running.
        status = RunCheck(commandLine);
    } else {
        // Before anything of the update starts: a second updater of the product touches nothing.
        switch (lock->Take()) {
            case Velmora::Platform::InstanceLock::Result::Acquired:
                status = RunUpdate(commandLine, argc, argv);
                // The update is over: the window is gone, the console has written its last line,
                // the downloads and the install thread have ended. The product started below may
                // start the updater again at once; a revert takes the lock back for its
                // installation.
                lock->Release();
                status = StartProductAgain(commandLine, status);
                break;
            case Velmora::Platform::InstanceLock::Result::Busy:
                status = RunBesideOtherUpdate(commandLine, std::move(lock), argc, argv);
                break;
            case Velmora::Platform::InstanceLock::Result::Failed:
                // The product cannot be updated safely: ended like any failed start.
                status = 1;
                break;
        }
    }

    Velmora::CLog::GetInstance();
    Velmora::CLog::DestroyInstance();
    return status;
}
