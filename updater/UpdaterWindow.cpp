/*
 * Turns the state of one update into what a small window shows and when the application ends.
 * Start waits for the outcome, then has two wake sources, a periodic clock and a descriptor
 * signalled by workers, both leading to Poll, while product events arrive through OnEvent. Each of
 * these advances the session, then copies its view to the panel and then acts on the flow's final
 * states, in that order. Stop undoes what Start set up and can be called at any stage, because
 * flags record what is active.
 */
#include "UpdaterWindow.h"

#include "LoopDescriptors.h"

#include <utility>

#include "ExitStatus.h"
#include "JUCEUpdaterApplication.h"
#include "Translation.h"
#include "UpdateLock.h"
#include "common/Log.h"
#include "platform/Console.h"
#include "platform/WakeSignal.h"

namespace Velmora::Updater {

using UpdateManager::ProductChangedEvent;

namespace {

const juce::Colour kWindowBackground(0xFFD3D3D3);
const juce::Colour kLogWindowBackground(0xFFFFFFFF);

}  // namespace

UpdaterWindow::SecondaryWindow::SecondaryWindow()
    : juce::DocumentWindow("Log window", kLogWindowBackground, juce::DocumentWindow::allButtons, true) {}

UpdaterWindow::SecondaryWindow::~SecondaryWindow() = default;

// Hides instead of deleting, since the window is a by-value member of UpdaterWindow.
void UpdaterWindow::SecondaryWindow::closeButtonPressed() {
    setVisible(false);
}

UpdaterWindow::UpdaterWindow(std::unique_ptr<UpdateStarter> update)
    : juce::DocumentWindow(juce::String::fromUTF8(Translation::ForWindow(kTitle).c_str()), kWindowBackground,
                           juce::DocumentWindow::closeButton, true),
      m_panel("main", [this] { OnLaunchInstaller(); }, [this] { closeButtonPressed(); }),
      m_update(std::move(update)) {}

std::vector<std::string> UpdaterWindow::Texts() {
    std::vector<std::string> texts;
    for (const char* text : {kTitle, UpdateFlow::kDownloading, UpdateFlow::kInstalling, UpdateFlow::kUpdateFailed,
                             UpdateFlow::kInstallFailed, kClosingAfterInstall, UpdateFlow::kReasonCutOff,
                             UpdateFlow::kReasonChecks, UpdateFlow::kReasonNoSpace, UpdateFlow::kReasonServer,
                             UpdateFlow::kReasonOther, UpdateLock::kAlreadyRunning, UpdaterPanel::kLaunchInstaller,
                             UpdaterPanel::kQuit}) {
        texts.push_back(Translation::ForWindow(text));
    }
    // The bar builds figures such as "42%" from these characters, so they are listed without
    // translation.
    texts.emplace_back("0123456789%");
    return texts;
}

// The body runs before the members are destroyed, so the manager still exists when the listener is
// removed, and the base window lets go of the panel while the panel is still alive.
UpdaterWindow::~UpdaterWindow() {
    Stop();
    clearContentComponent();
}

void UpdaterWindow::Start() {
    // The size must be set before setContentNonOwned below, which fits the window to the panel's
    // current size.
    m_panel.setBounds(0, 0, 300, 100);
    switch (m_update->Outcome()) {
        case UpdateSession::StartOutcome::Failed:
            JUCEUpdaterApplication::EndProcess(1);
        case UpdateSession::StartOutcome::UpToDate:
            Platform::ConsoleOutput::StandardError().Write(Session().Flow().GetView().message + "\n");
            End();
            // Nothing has been registered yet, so a later Stop finds its flags false and has
            // nothing to undo.
            return;
        case UpdateSession::StartOutcome::Downloading:
            break;
    }
    Manager().AddListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
    m_listening = true;

    ShowView();

    setUsingNativeTitleBar(true);
    centreWithSize(300, 100);
    setVisible(true);
    setContentNonOwned(&m_panel, true);
    toFront(true);
    setAlwaysOnTop(true);
    VELMORA_LOG("update_manager", LogInfo, "Updater window shown for " << Session().Key().id);

    m_pollClock = std::make_unique<PollClock>(*this, kTimerIntervalMs, [this] { Poll(); });
    // A download or an installation that ends is acted on at once, not at the next period.
    m_wakeRegistered = WatchLoopDescriptor(Platform::WakeSignal::Fd(), [this](int) {
        if (Platform::WakeSignal::Take()) Poll();
    });
}

void UpdaterWindow::Stop() {
    stopTimer();
    StopPolling();
}

// Each part is undone only if it is active, so the second call, from the destructor after a
// failure has already stopped the poll, does nothing.
void UpdaterWindow::StopPolling() {
    if (m_wakeRegistered) {
        UnwatchLoopDescriptor(Platform::WakeSignal::Fd());
        m_wakeRegistered = false;
    }
    m_pollClock.reset();
    if (m_listening) {
        Manager().RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
        m_listening = false;
    }
}

void UpdaterWindow::closeButtonPressed() {
    if (m_update->Session() != nullptr && Session().Flow().Installing()) {
        // Stopping an installer half-way could leave the product broken, and leaving it to run on
        // alone would leave its file, the records and the relaunch undone: the window waits.
        if (!m_closeAfterInstall) {
            m_closeAfterInstall = true;
            VELMORA_LOG("update_manager", LogInfo, "Updater window closes once the installation has ended");
            ShowView();
        }
        return;
    }
    End();
}

// The quit request is only posted to the message loop, so callers carry on with the window still
// alive.
void UpdaterWindow::End() {
    juce::JUCEApplicationBase::quit();
}

int UpdaterWindow::EndStatus() const {
    const UpdateSession* session = m_update->Session();
    if (session == nullptr) return 0;
    if (session->Flow().UpdateFailed()) return ExitStatus::kUpdateFailed;
    if (session->Flow().InstallFailed()) return ExitStatus::kInstallFailed;
    return 0;
}

void UpdaterWindow::OnEvent(const ProductChangedEvent& /*event*/) {
    // The event's key is not needed: this window follows exactly one product.
    Session().OnProductChanged();
    // The view goes first so that the final message reaches the panel and the log before
    // FollowFlow can quit or add the failure's reason beneath it.
    ShowView();
    FollowFlow();
}

void UpdaterWindow::Poll() {
    // A tick or wake-up can still arrive between ShowFailure and the posted StopPolling.
    if (m_failureShown) return;
    Session().Poll();
    ShowView();
    FollowFlow();
}

void UpdaterWindow::timerCallback() {
    // A JUCE timer repeats until stopped; this makes it fire once.
    stopTimer();
    VELMORA_LOG("update_manager", LogInfo, "Updater window closes itself after the failure");
    End();
}

void UpdaterWindow::FollowFlow() {
    const UpdateFlow& flow = Session().Flow();
    // A complete installation ends the application at once.
    if (flow.Relaunch()) return End();
    if (flow.UpdateFailed()) return ShowFailure();
    // The user asked to close: the installer is kept, as "Install failed." and "Quit" keep it.
    if (m_closeAfterInstall && flow.InstallFailed()) End();
}

void UpdaterWindow::ShowFailure() {
    if (m_failureShown) return;
    m_failureShown = true;
    const std::string& reason = Session().Flow().GetView().reason;
    m_panel.ShowFailure(Translation::ForWindow(reason.c_str()));
    VELMORA_LOG("update_manager", LogInfo,
                "Updater window says why the update failed (" << reason << ") and offers \"Quit\"; it closes itself in "
                                                              << kFailureCloseMs / 1000 << " s");
    // Nothing more is to happen: the poll stops, once the tick that got here has returned.
    juce::Component::SafePointer<UpdaterWindow> self(this);
    // Stopping here directly would destroy the clock inside its own callback. The safe pointer
    // turns null if the window is deleted before the posted call runs.
    juce::MessageManager::callAsync([self] {
        if (self != nullptr) self->StopPolling();
    });
    startTimer(kFailureCloseMs);
}

void UpdaterWindow::ShowView() {
    const UpdateFlow& flow = Session().Flow();
    const UpdateFlow::View& view = flow.GetView();
    const std::string message = m_closeAfterInstall && flow.Installing() ? kClosingAfterInstall : view.message;
    // Comparing the English text keeps the 50 ms poll from setting and logging an unchanged
    // message about twenty times a second.
    if (m_message != message) {
        m_message = message;
        m_panel.SetMessage(Translation::ForWindow(message.c_str()));
        VELMORA_LOG("update_manager", LogInfo, "Updater window message: " << message);
    }
    // The mode is set before the value because SetProgress refreshes the bar in the current mode.
    // It is called even for an unchanged value, as that moves the busy block along.
    m_panel.SetBusy(view.busy);
    m_panel.SetProgress(view.progress);
    if (view.buttons && !m_panel.LaunchButton().isVisible()) {
        m_panel.ShowButtons();
        VELMORA_LOG("update_manager", LogInfo, "Updater window offers \"Launch Installer\" and \"Quit\"");
    }
}

void UpdaterWindow::OnLaunchInstaller() {
    const bool launched = Session().LaunchInteractiveInstall();
    // Shows the launch's effect at once instead of at the next poll.
    ShowView();
    // Lets the installer's own windows come to the front.
    if (launched) setAlwaysOnTop(false);
}

}  // namespace Velmora::Updater
