/*
 * Shows a small notice while another update of the product holds the lock, and ends the
 * application when that update does. Start fills the panel and starts the timer; each tick asks
 * the lock object. The Quit button, the window's close button and the timer all leave through
 * closeButtonPressed.
 */
#include "OtherUpdateWindow.h"

#include <utility>

#include "Translation.h"
#include "UpdaterWindow.h"
#include "common/Log.h"
#include "common/TerminalText.h"

namespace Velmora::Updater {

namespace {

const juce::Colour kWindowBackground(0xFFD3D3D3);

}  // namespace

OtherUpdateWindow::OtherUpdateWindow(std::unique_ptr<UpdateLock> lock)
    : juce::DocumentWindow(juce::String::fromUTF8(Translation::ForWindow(UpdaterWindow::kTitle).c_str()),
                           kWindowBackground, juce::DocumentWindow::closeButton, true),
      m_panel("main", nullptr, [this] { closeButtonPressed(); }),
      m_lock(std::move(lock)) {}

OtherUpdateWindow::~OtherUpdateWindow() {
    // The window only points at the panel, a member destroyed before the base class, so it is
    // detached first.
    stopTimer();
    clearContentComponent();
}

void OtherUpdateWindow::Start() {
    // Sized first: setContentNonOwned below fits the window to the panel's 300 by 100.
    m_panel.setBounds(0, 0, 300, 100);
    // The SKU comes from the command line: control and direction characters are shown escaped.
    m_panel.SetMessage(
        Translation::ForWindowFilled(UpdateLock::kAlreadyRunning, {{"sku", EscapeControls(m_lock->Sku())}}));
    m_panel.ShowQuitButtonOnly();

    setUsingNativeTitleBar(true);
    centreWithSize(300, 100);
    // Below the other updater's window, which opens in the middle of the screen: both are seen.
    setTopLeftPosition(getX(), getY() + 130);
    setVisible(true);
    setContentNonOwned(&m_panel, true);
    toFront(true);
    setAlwaysOnTop(true);
    VELMORA_LOG("update_manager", LogInfo,
                "Updater window shown for " << m_lock->Sku() << ": another update of it is running");
    startTimer(kLookIntervalMs);
}

void OtherUpdateWindow::closeButtonPressed() {
    // quit only asks the message loop to end, so without this another tick could come before the
    // window is gone.
    stopTimer();
    juce::JUCEApplicationBase::quit();
}

void OtherUpdateWindow::timerCallback() {
    if (!m_lock->OtherUpdateEnded()) return;
    VELMORA_LOG("update_manager", LogInfo, "The other update of " << m_lock->Sku() << " has ended");
    closeButtonPressed();
}

}  // namespace Velmora::Updater
