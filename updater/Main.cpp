// Process entry of the updater: without a display (or with --no-window) the update runs in the
// console, before and without the GUI framework; otherwise the JUCE application runs it in its
// window. Either way the updated product is then started in place of this process when the
// update asked for it. The check mode (--check) only asks and prints, without the framework.

#include <unistd.h>

#include <iostream>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "CommandLine.h"
#include "ConsoleUpdater.h"
#include "JUCEUpdaterApplication.h"
#include "UpdateCheck.h"
#include "common/LifecycleOutput.h"
#include "common/Log.h"
#include "platform/Console.h"
#include "platform/Display.h"
#include "platform/ProcessArguments.h"

namespace {

using Velmora::Updater::CommandLine;
using Velmora::Updater::ConsoleUpdater;
using Velmora::Updater::JUCEUpdaterApplication;
using Velmora::Updater::UpdateCheck;

std::string ServerOf(const CommandLine& commandLine) {
    return commandLine.server.empty() ? JUCEUpdaterApplication::defaultResourcesServer : commandLine.server;
}

juce::JUCEApplicationBase* CreateUpdaterApplication() {
    return new JUCEUpdaterApplication();
}

int RunInConsole(const CommandLine& commandLine) {
    if (!commandLine.valid) {
        CommandLine::PrintUsage();
        return 1;
    }
    // Progress on a closed or full standard error must not end the update.
    Velmora::Platform::IgnoreBrokenPipes();
    Velmora::Platform::RequestStops();
    JUCEUpdaterApplication::relaunchArgs = commandLine.relaunchArgs;
    int status = 0;
    {
        // Destroyed before the relaunch: the download tasks and the install thread have ended.
        ConsoleUpdater console(commandLine.sku, ServerOf(commandLine), commandLine.policy, STDERR_FILENO);
        status = console.Run();
        JUCEUpdaterApplication::relaunchRequested = console.Relaunch();
    }
    return status;
}

int RunCheck(const CommandLine& commandLine) {
    if (!commandLine.valid) {
        CommandLine::PrintUsage();
        return 1;
    }
    Velmora::Platform::IgnoreBrokenPipes();
    return UpdateCheck(commandLine.sku, ServerOf(commandLine), commandLine.policy).Run();
}

}  // namespace

int main(int argc, char* argv[]) {
    Velmora::Platform::OpenStandardDescriptors();
    const CommandLine commandLine = CommandLine::Parse(Velmora::Platform::GetProcessArguments());
    if (commandLine.check) {
        // Standard output carries the report alone: the log engine's own lines, when written at
        // all, go to standard error. Set before the engine starts.
        Velmora::SetLifecycleStream(Velmora::LifecycleStream() != nullptr ? &std::cerr : nullptr);
    }

    int status = 0;
    if (!commandLine.usageError.empty()) {
        Velmora::Platform::WriteAll(STDERR_FILENO, commandLine.usageError + "\n");
        status = CommandLine::kUsageErrorStatus;
    } else if (commandLine.check) {
        status = RunCheck(commandLine);
    } else if (commandLine.noWindow || !Velmora::Platform::DisplayAvailable()) {
        status = RunInConsole(commandLine);
    } else {
        juce::JUCEApplicationBase::createInstance = &CreateUpdaterApplication;
        // The framework's own result is not the updater's: every ordinary end is status 0.
        juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
    }

    JUCEUpdaterApplication::RelaunchStep();

    Velmora::CLog::GetInstance();
    Velmora::CLog::DestroyInstance();
    return status;
}
