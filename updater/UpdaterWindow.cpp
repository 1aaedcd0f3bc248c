#include "UpdaterWindow.h"

#include <unistd.h>

#include <utility>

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
                             UpdateFlow::kInstallFailed, UpdateLock::kAlreadyRunning, UpdaterPanel::kLaunchInstaller,
                             UpdaterPanel::kQuit}) {
        texts.push_back(Translation::ForWindow(text));
    }
    texts.emplace_back("0123456789%");
    return texts;
}

UpdaterWindow::~UpdaterWindow() {
    Stop();
    clearContentComponent();
}

void UpdaterWindow::Start() {
    m_panel.setBounds(0, 0, 300, 100);
    switch (m_update->Outcome()) {
        case UpdateSession::StartOutcome::Failed:
            JUCEUpdaterApplication::EndProcess(1);
        case UpdateSession::StartOutcome::UpToDate:
            Platform::WriteAll(STDERR_FILENO, Session().Flow().GetView().message + "\n");
            closeButtonPressed();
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

    m_pollClock = std::make_unique<PollClock>(*this, kTimerIntervalMs, [this] { timerCallback(); });
    // A download or an installation that ends is acted on at once, not at the next period.
    if (Platform::WakeSignal::Fd() >= 0) {
        juce::LinuxEventLoop::registerFdCallback(Platform::WakeSignal::Fd(), [this](int) {
            if (Platform::WakeSignal::Take()) timerCallback();
        });
        m_wakeRegistered = true;
    }
}

void UpdaterWindow::Stop() {
    stopTimer();
    if (m_wakeRegistered) {
        juce::LinuxEventLoop::unregisterFdCallback(Platform::WakeSignal::Fd());
        m_wakeRegistered = false;
    }
    m_pollClock.reset();
    if (m_listening) {
        Manager().RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
        m_listening = false;
    }
}

void UpdaterWindow::closeButtonPressed() {
    juce::JUCEApplicationBase::quit();
}

void UpdaterWindow::OnEvent(const ProductChangedEvent& /*event*/) {
    // The event's key is not needed: this window follows exactly one product.
    Session().OnProductChanged();
    ShowView();
    // A complete installation ends the application at once; a failure shows its message for
    // one timer interval first.
    if (Session().Flow().Relaunch()) closeButtonPressed();
}

void UpdaterWindow::timerCallback() {
    Session().Poll();
    ShowView();
    if (Session().Flow().Finished()) closeButtonPressed();
}

void UpdaterWindow::ShowView() {
    const UpdateFlow::View& view = Session().Flow().GetView();
    if (m_message != view.message) {
        m_message = view.message;
        m_panel.SetMessage(Translation::ForWindow(view.message.c_str()));
        VELMORA_LOG("update_manager", LogInfo, "Updater window message: " << view.message);
    }
    m_panel.SetProgress(view.progress);
    if (view.buttons && !m_panel.LaunchButton().isVisible()) {
        m_panel.ShowButtons();
        VELMORA_LOG("update_manager", LogInfo, "Updater window offers \"Launch Installer\" and \"Quit\"");
    }
}

void UpdaterWindow::OnLaunchInstaller() {
    const bool launched = Session().LaunchInteractiveInstall();
    ShowView();
    // Lets the installer's own windows come to the front.
    if (launched) setAlwaysOnTop(false);
}

}  // namespace Velmora::Updater
