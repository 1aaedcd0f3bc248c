#include "UpdaterWindow.h"

#include <unistd.h>

#include "JUCEUpdaterApplication.h"
#include "Translation.h"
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

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server, const ReleasePolicy& policy)
    : juce::DocumentWindow(juce::String::fromUTF8(Translation::ForWindow(kTitle).c_str()), kWindowBackground,
                           juce::DocumentWindow::closeButton, true),
      m_panel("main", [this] { OnLaunchInstaller(); }, [this] { closeButtonPressed(); }),
      m_updateManager(std::string(), server.empty() ? JUCEUpdaterApplication::defaultResourcesServer : server),
      m_session(m_updateManager, sku, policy) {}

std::vector<std::string> UpdaterWindow::Texts() {
    std::vector<std::string> texts;
    for (const char* text : {kTitle, UpdateFlow::kDownloading, UpdateFlow::kInstalling, UpdateFlow::kUpdateFailed,
                             UpdateFlow::kInstallFailed, UpdaterPanel::kLaunchInstaller, UpdaterPanel::kQuit}) {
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
    switch (m_session.Start()) {
        case UpdateSession::StartOutcome::Failed:
            JUCEUpdaterApplication::EndProcess(1);
        case UpdateSession::StartOutcome::UpToDate:
            Platform::WriteAll(STDERR_FILENO, m_session.Flow().GetView().message + "\n");
            closeButtonPressed();
            return;
        case UpdateSession::StartOutcome::Downloading:
            break;
    }
    m_updateManager.AddListener(static_cast<IEventListener<ProductChangedEvent>*>(this));

    ShowView();

    setUsingNativeTitleBar(true);
    centreWithSize(300, 100);
    setVisible(true);
    setContentNonOwned(&m_panel, true);
    toFront(true);
    setAlwaysOnTop(true);
    VELMORA_LOG("update_manager", LogInfo, "Updater window shown for " << m_session.Key().id);

    m_pollClock = std::make_unique<Platform::PeriodicTimer>(kTimerIntervalMs);
    if (m_pollClock->Valid()) {
        juce::LinuxEventLoop::registerFdCallback(m_pollClock->Fd(), [this](int) {
            m_pollClock->Acknowledge();
            timerCallback();
        });
    } else {
        m_pollClock.reset();
        startTimer(kTimerIntervalMs);
    }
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
    if (m_pollClock != nullptr) {
        juce::LinuxEventLoop::unregisterFdCallback(m_pollClock->Fd());
        m_pollClock.reset();
    }
    m_updateManager.RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
}

void UpdaterWindow::closeButtonPressed() {
    juce::JUCEApplicationBase::quit();
}

void UpdaterWindow::OnEvent(const ProductChangedEvent& /*event*/) {
    // The event's key is not needed: this window follows exactly one product.
    m_session.OnProductChanged();
    ShowView();
    // A complete installation ends the application at once; a failure shows its message for
    // one timer interval first.
    if (m_session.Flow().Relaunch()) closeButtonPressed();
}

void UpdaterWindow::timerCallback() {
    m_session.Poll();
    ShowView();
    if (m_session.Flow().Finished()) closeButtonPressed();
}

void UpdaterWindow::ShowView() {
    const UpdateFlow::View& view = m_session.Flow().GetView();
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
    const bool launched = m_session.LaunchInteractiveInstall();
    ShowView();
    // Lets the installer's own windows come to the front.
    if (launched) setAlwaysOnTop(false);
}

}  // namespace Velmora::Updater
