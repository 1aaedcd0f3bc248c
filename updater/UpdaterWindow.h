#pragma once
// The updater's only visible window and the driver of the whole update: it owns the update
// manager, registers the one product, starts its download, follows its state through
// product-changed events and a 50 ms timer, and decides whether the product is started again.
// Message thread only (construction, events, timer and buttons all run there).

#include <cstdint>
#include <string>

#include <juce_gui_basics/juce_gui_basics.h>

#include "Events.h"
#include "IEventListener.h"
#include "ProductKey.h"
#include "UpdateManager.h"
#include "UpdaterPanel.h"

namespace Velmora::Updater {

class UpdaterWindow final : public juce::DocumentWindow,
                            public IEventListener<UpdateManager::ProductChangedEvent>,
                            public juce::Timer {
public:
    // server may be empty: the default resources server is used then.
    UpdaterWindow(const std::string& sku, const std::string& server);
    ~UpdaterWindow() override;

    void closeButtonPressed() override;
    void OnEvent(const UpdateManager::ProductChangedEvent& event) override;
    void timerCallback() override;

    // Registers the product and starts its download; ends the process with status 1 (before the
    // window is shown) when the product cannot be updated.
    void Start();
    // Stops the timer and stops listening (the destructor does the same).
    void Stop();
    // The panel's "Launch Installer": runs the installer with its own user interface.
    void OnLaunchInstaller();

    // Set once the installation has completed: the product is to be started again.
    bool RelaunchRequested() const { return m_relaunch; }
    UpdaterPanel& Panel() { return m_panel; }

    static constexpr int kTimerIntervalMs = 50;
    static constexpr int kMaxResumes = 5;
    static constexpr int kResumePauseMs = 200;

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
    void HandleState(std::int32_t state);
    // Panel changes, each also logged at "info" so a run can be followed in the log.
    // The product's record; when it is missing, reports so and marks the update as failed.
    ::Velmora::UpdateManager::ProductInfo* FindRecordOrFail();
    void ShowMessage(const char* text);
    void ShowButtons();
    void ShowFailure();
    // An update-manager operation that threw: handled like the "error" state.
    void HandleException(const char* where, const std::exception& error);

    UpdaterPanel m_panel;
    SecondaryWindow m_logWindow;
    UpdateManager::UpdateManager m_updateManager;
    bool m_finished = false;
    UpdateManager::ProductKey m_productKey;
    bool m_relaunch = false;
    bool m_installStarted = false;
    std::int32_t m_retryCount = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterWindow)
};

}  // namespace Velmora::Updater
