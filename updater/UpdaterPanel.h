#pragma once
// The main window's content: one line of status text, a progress bar, and the "Launch Installer"
// and "Quit" buttons, hidden until ShowButtons (after which the bar stays hidden for good); or
// "Quit" alone after ShowQuitButtonOnly; or, after ShowFailure, the message with a line that says
// why under it and "Quit" alone.
// Message thread only; owned by value by the window, callbacks are the window's.

#include <functional>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "Translation.h"
#include "UpdaterProgressBar.h"

namespace Velmora::Updater {

class UpdaterPanel final : public juce::Component, public juce::Button::Listener {
public:
    using Callback = std::function<void()>;

    // The buttons' texts, in English (shown in the user's language).
    // TRANSLATORS: a button 102 pixels wide for its text; it runs the installer with its own windows.
    static constexpr const char* kLaunchInstaller = Translatable("Launch Installer");
    // TRANSLATORS: a button 102 pixels wide for its text; it ends the updater.
    static constexpr const char* kQuit = Translatable("Quit");
    // The size of the reason's text, below the message's.
    static constexpr float kReasonFontHeight = 13.0f;

    UpdaterPanel(const juce::String& name, Callback launchCallback, Callback quitCallback);
    ~UpdaterPanel() override;

    // Text is UTF-8, shown as it is (already in the user's language).
    void SetMessage(const std::string& text);
    void ShowButtons();
    // Hides the bar for good and shows "Quit" alone, in the middle (nothing to launch).
    void ShowQuitButtonOnly();
    // The failure's view: `reason` (UTF-8, in the user's language) on a line under the message,
    // "Quit" alone in the middle, no bar.
    void ShowFailure(const std::string& reason);

    // The value the progress bar shows (a fraction; negative shows an empty bar). The bar is
    // repainted only when the value changes.
    void SetProgress(double value) {
        m_progress = value;
        m_progressBar.Refresh();
    }
    double GetProgress() const { return m_progress; }
    // Busy: the bar sweeps instead of showing the value (work goes on without a figure); each
    // SetProgress moves it on.
    void SetBusy(bool busy) { m_progressBar.SetBusy(busy); }

    void resized() override;
    void buttonClicked(juce::Button* button) override;

    // Read access for the window's owner and for tests.
    std::string GetMessage() const { return m_message.getText().toStdString(); }
    std::string GetReason() const { return m_reason.getText().toStdString(); }
    const juce::Label& MessageLabel() const { return m_message; }
    const juce::Label& ReasonLabel() const { return m_reason; }
    const UpdaterProgressBar& ProgressBarComponent() const { return m_progressBar; }
    juce::TextButton& LaunchButton() { return m_launchButton; }
    juce::TextButton& QuitButton() { return m_quitButton; }

private:
    double m_progress = 0.0;
    juce::Label m_message;
    juce::Label m_reason;
    UpdaterProgressBar m_progressBar;
    juce::TextButton m_launchButton;
    juce::TextButton m_quitButton;
    bool m_quitOnly = false;
    Callback m_launchCallback;
    Callback m_quitCallback;
    bool m_failure = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterPanel)
};

}  // namespace Velmora::Updater
