#pragma once
// The updater's only visible window: it owns the update (the update manager and the session that
// drives it, started before the window was made), feeds the session with the manager's
// product-changed events and a 50 ms poll, and shows the session's view (message, progress,
// buttons) in its panel. What to show and do for each state is decided by UpdateFlow. A failed
// update stays on screen with its reason and "Quit" until the user quits or closes the window or
// kFailureCloseMs passed; a close request while the installer runs waits for the installation
// and then ends as a complete one does. Message thread only (construction, events, timer and
// buttons all run there).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "PollClock.h"
#include "Translation.h"
#include "UpdateManager.h"
#include "UpdateSession.h"
#include "UpdateStarter.h"
#include "UpdaterPanel.h"
#include "release/Events.h"
#include "release/IEventListener.h"
#include "release/ProductKey.h"

namespace Velmora::Updater {

class UpdaterWindow final : public juce::DocumentWindow,
                            public IEventListener<UpdateManager::ProductChangedEvent>,
                            public juce::Timer {
public:
    // update: the update to follow (not null), already started.
    explicit UpdaterWindow(std::unique_ptr<UpdateStarter> update);
    ~UpdaterWindow() override;

    // The user's close request (the title bar's close box, the panel's "Quit"): while the
    // installer runs the window says it waits and ends once the installation has; otherwise the
    // application quits (a download stops, to be resumed by the next run).
    void closeButtonPressed() override;
    void OnEvent(const UpdateManager::ProductChangedEvent& event) override;
    // The 50 ms poll (the poll clock's tick, or at once when a worker thread signals an end).
    void Poll();
    // Runs only while "Update failed." is shown: its time is up, the window closes itself.
    void timerCallback() override;

    // Waits for the update's start (the product registered, the release chosen, its download
    // started); ends the process with status 1 (before the window is shown) when the product
    // cannot be updated. A product that is up to date gets its line on standard error and the
    // application quits without showing the window, so that the product is started again as
    // after an update. Otherwise shows the window and starts the poll.
    void Start();
    // Stops the poll and the failure's timer and stops listening (the destructor does the same).
    void Stop();
    // The panel's "Launch Installer": runs the installer with its own user interface.
    void OnLaunchInstaller();

    // Set once the installation has completed: the product is to be started again.
    bool RelaunchRequested() const { return m_update->Relaunch(); }
    // What the update installed, once an installation completed.
    std::optional<InstalledRelease> Installed() const { return m_update->Installed(); }
    // The process's exit status for the end so far: ExitStatus::kUpdateFailed after "Update
    // failed.", ExitStatus::kInstallFailed after "Install failed.", else 0.
    int EndStatus() const;
    UpdaterPanel& Panel() { return m_panel; }

    static constexpr int kTimerIntervalMs = 50;
    // How long "Update failed." stays on screen when the user does nothing.
    static constexpr int kFailureCloseMs = 30000;
    // TRANSLATORS: the window's title.
    static constexpr const char* kTitle = Translatable("Auto Update");
    // The message once the user asked to close the window while the installer runs.
    // TRANSLATORS: shown in place of "Install in progress..." until the installer ends.
    static constexpr const char* kClosingAfterInstall = Translatable("Closing after the installation...");

    // Every text the window can show, in the user's language (UTF-8): its title, the flow's
    // messages and reasons, its own message, the line of another update running
    // (OtherUpdateWindow's, its "{sku}" unfilled), the buttons and the bar's figures. Its typeface
    // must draw them all.
    static std::vector<std::string> Texts();

    // The hidden "Log window", created with the main window; nothing shows it.
    class SecondaryWindow final : public juce::DocumentWindow {
    public:
        SecondaryWindow();
        ~SecondaryWindow() override;
        void closeButtonPressed() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SecondaryWindow)
    };

private:
    // Brings the panel in line with the session's view; each change of message or buttons is
    // also logged at "info" so a run can be followed in the log.
    void ShowView();
    // What follows a change of the view: the end after an installation (or, when the user asked
    // to close meanwhile, after a failed one), or the failure's view.
    void FollowFlow();
    // "Update failed." with its reason and "Quit": the poll stops, the window closes itself
    // after kFailureCloseMs.
    void ShowFailure();
    // Asks the application to quit.
    static void End();
    // Stops the poll and stops listening.
    void StopPolling();
    // The update's session and manager; only once Start found them there.
    UpdateSession& Session() { return *m_update->Session(); }
    UpdateManager::UpdateManager& Manager() { return *m_update->Manager(); }

    UpdaterPanel m_panel;
    // The message shown, in English as the flow gave it (the panel has its translation).
    std::string m_message;
    SecondaryWindow m_logWindow;
    std::unique_ptr<UpdateStarter> m_update;
    // Listening to the manager's product-changed events (from Start until Stop).
    bool m_listening = false;
    // The poll's clock (from Start until Stop): it rides the display frames the framework wakes
    // the message thread for anyway, so that a stalled download costs few wakes.
    std::unique_ptr<PollClock> m_pollClock;
    // The worker threads' wake-up descriptor is watched by the message loop.
    bool m_wakeRegistered = false;
    // The user asked to close the window while the installer ran.
    bool m_closeAfterInstall = false;
    bool m_failureShown = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterWindow)
};

}  // namespace Velmora::Updater
