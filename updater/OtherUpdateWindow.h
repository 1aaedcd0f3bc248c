#pragma once
// The window of an updater that found another update of its product running: the panel with the
// line "An update of <SKU> is already running" and only the "Quit" button, where the updater
// window would show its progress bar. It closes when the user quits or closes it, or by itself
// once the other update has ended (its lock, tried a few times a second, can be had; it is let go
// at once). It touches nothing of the other update's. Message thread only; owns the lock object.

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "UpdateLock.h"
#include "UpdaterPanel.h"

namespace Velmora::Updater {

class OtherUpdateWindow final : public juce::DocumentWindow, public juce::Timer {
public:
    explicit OtherUpdateWindow(std::unique_ptr<UpdateLock> lock);
    ~OtherUpdateWindow() override;

    // Shows the window (below the other updater's, which opens in the middle of the screen) and
    // starts looking for the other update's end.
    void Start();
    void closeButtonPressed() override;
    void timerCallback() override;

    UpdaterPanel& Panel() { return m_panel; }

    static constexpr int kLookIntervalMs = 250;

private:
    UpdaterPanel m_panel;
    std::unique_ptr<UpdateLock> m_lock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(OtherUpdateWindow)
};

}  // namespace Velmora::Updater
