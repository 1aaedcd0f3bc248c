#pragma once
// The process's application object, driven by JUCE: reads the command line, starts and releases
// the user interface (look and feel and main window, which takes over the update the entry point
// started; or the window that says another update of the product is running), and holds the
// process-wide relaunch state that the entry point acts on once the framework has shut down
// (ProductStart), with the exit status the window ended with. Message thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "UpdateLock.h"
#include "InstalledRelease.h"
#include "UpdateStarter.h"

namespace Velmora::Updater {

class OtherUpdateWindow;
class UpdaterLookAndFeel;
class UpdaterWindow;

class JUCEUpdaterApplication final : public juce::JUCEApplication {
public:
    JUCEUpdaterApplication();
    ~JUCEUpdaterApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override;
    void suspended() override;
    void resumed() override;

    // Ends the process at once with `status` after flushing standard output (no framework
    // shut-down, no static destruction).
    [[noreturn]] static void EndProcess(int status);

    // Process-wide state shared with the window and the entry point (UTF-8 strings).
    static bool relaunchRequested;
    // What the update installed (copied from the window with the relaunch flag).
    static std::optional<InstalledRelease> installedRelease;
    // The status the process ends with when nothing is started again (the window's EndStatus).
    static int exitStatus;
    static const std::string defaultResourcesServer;
    // The update the entry point started before the framework; the main window takes it.
    static std::unique_ptr<UpdateStarter> startedUpdate;
    // Set instead when another updater of the product runs: the window says so (and takes it).
    static std::unique_ptr<UpdateLock> otherUpdate;

private:
    // Window repaints at most this often (the window's 50 ms poll).
    static constexpr double kRepaintRateHz = 20.0;
    static void LimitRepaintRate();
    // The look and feel every window of the updater uses, made the framework's default.
    void UseLookAndFeel();
    void StartUserInterface(std::unique_ptr<UpdateStarter> update);
    void StartOtherUpdateWindow(std::unique_ptr<UpdateLock> lock);
    void ShutdownUserInterface();

    std::unique_ptr<UpdaterWindow> m_mainWindow;
    std::unique_ptr<OtherUpdateWindow> m_otherUpdateWindow;
    std::unique_ptr<UpdaterLookAndFeel> m_lookAndFeel;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(JUCEUpdaterApplication)
};

}  // namespace Velmora::Updater
