/*
 * Lays out a message with either a progress bar, one or two buttons, or a failure reason, and
 * forwards button clicks to two callbacks. The Show methods switch between these by changing
 * visibility, and two of them also set a flag that resized reads to pick the positions.
 */
#include "UpdaterPanel.h"

#include <algorithm>
#include <utility>

namespace Velmora::Updater {

UpdaterPanel::UpdaterPanel(const juce::String& name, Callback launchCallback, Callback quitCallback)
    : juce::Component(name),
      m_message("message", juce::String()),
      m_reason("reason", juce::String()),
      m_progressBar(m_progress),
      m_launchButton(juce::String::fromUTF8(Translation::ForWindow(kLaunchInstaller).c_str())),
      m_quitButton(juce::String::fromUTF8(Translation::ForWindow(kQuit).c_str())),
      m_launchCallback(std::move(launchCallback)),
      m_quitCallback(std::move(quitCallback)) {
    m_message.setJustificationType(juce::Justification::centred);
    m_reason.setJustificationType(juce::Justification::centred);
    m_reason.setFont(juce::Font(kReasonFontHeight));

    m_launchButton.addListener(this);
    m_quitButton.addListener(this);

    addAndMakeVisible(m_message);
    addAndMakeVisible(m_progressBar);
    // Added without being made visible: these three stay hidden until a Show method needs them.
    addChildComponent(m_reason);
    addChildComponent(m_launchButton);
    addChildComponent(m_quitButton);
}

UpdaterPanel::~UpdaterPanel() {
    m_launchButton.removeListener(this);
    m_quitButton.removeListener(this);
}

void UpdaterPanel::SetMessage(const std::string& text) {
    m_message.setText(juce::String::fromUTF8(text.c_str(), static_cast<int>(text.size())),
                      juce::dontSendNotification);
}

void UpdaterPanel::ShowButtons() {
    // No new layout is needed, because resized has already placed both buttons side by side.
    m_progressBar.setVisible(false);
    m_launchButton.setVisible(true);
    m_quitButton.setVisible(true);
}

void UpdaterPanel::ShowQuitButtonOnly() {
    m_quitOnly = true;
    m_progressBar.setVisible(false);
    m_launchButton.setVisible(false);
    m_quitButton.setVisible(true);
    // The flag moves the button although the panel's size is unchanged, so the layout has to be
    // run by hand.
    resized();
}

void UpdaterPanel::ShowFailure(const std::string& reason) {
    m_reason.setText(juce::String::fromUTF8(reason.c_str(), static_cast<int>(reason.size())),
                     juce::dontSendNotification);
    m_failure = true;
    m_progressBar.setVisible(false);
    m_launchButton.setVisible(false);
    m_reason.setVisible(true);
    m_quitButton.setVisible(true);
    resized();
}

void UpdaterPanel::resized() {
    const int w = getWidth();
    const int h = getHeight();
    // The bar is 30 pixels high, or half the panel when that is less: a height of 40 gives 20.
    const int b = std::min(h / 2, 30);

    // Failure is tested first, so it wins over the quit-only layout. At a height of 200 the reason
    // spans 52 to 96 and the button starts at 120.
    if (m_failure) {
        // The message, the reason right under it, and "Quit" in the middle below them.
        m_message.setBounds(0, 0, w, (h * 28) / 100);
        m_reason.setBounds(0, (h * 26) / 100, w, (h * 22) / 100);
        m_quitButton.setBounds(w / 2 - 55, (h * 60) / 100, 110, 24);
        return;
    }
    m_message.setBounds(0, 0, w, h / 2);
    m_progressBar.setBounds(10, (3 * h) / 4 - b, w - 20, b);
    // The buttons sit over the bar's place; they are never shown together with it.
    m_launchButton.setBounds(w / 4 - 55, (3 * h) / 4 - 24, 110, 24);
    // The 55 is half the button's 110, which centres it: at a width of 400 it starts at 145 when
    // alone and at 245 beside the launch button.
    m_quitButton.setBounds((m_quitOnly ? w / 2 : (3 * w) / 4) - 55, (3 * h) / 4 - 24, 110, 24);
}

void UpdaterPanel::buttonClicked(juce::Button* button) {
    if (button == &m_launchButton) {
        // An empty callback is skipped, so a click without one does nothing.
        if (m_launchCallback) m_launchCallback();
    } else if (button == &m_quitButton) {
        if (m_quitCallback) m_quitCallback();
    }
}

}  // namespace Velmora::Updater
