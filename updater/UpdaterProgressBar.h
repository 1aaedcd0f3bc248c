#pragma once
// The panel's progress bar: a framework progress bar (drawn by the look and feel's
// drawProgressBar, with its percentage text) that is repainted only when its value changes, or,
// while it is busy (work goes on without a figure), a block that sweeps across it from left to
// right, moved on at each Refresh.
// The framework's own bar polls its value on a 30 ms timer of its own while visible, which keeps
// two threads waking all the time even when nothing moves; this one has no timer: its owner
// calls Refresh after writing the value, and at its own poll while the bar is busy. Message
// thread only.

#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora::Updater {

class UpdaterProgressBar final : public juce::ProgressBar {
public:
    // One sweep of the busy block across the bar.
    static constexpr int kSweepMs = 1600;

    // value: the progress field the bar shows (a fraction; negative or above 1 shows no text).
    explicit UpdaterProgressBar(double& value);
    ~UpdaterProgressBar() override;

    // Repaints when the value differs from the one last drawn, or, while busy, when the block
    // has moved since it was last drawn.
    void Refresh();
    // Busy: the sweeping block instead of the value (and no text), from the next Refresh.
    void SetBusy(bool busy);
    bool Busy() const { return m_busy; }

    // The text drawn on the bar for a value: "N%" for 0..1, else none.
    static juce::String TextFor(double value);
    // The columns the busy block covers on a bar `width` wide at `phase` (0..1 of a sweep): a
    // quarter of the bar, entering at the left and leaving at the right, clipped to the bar.
    static juce::Range<int> BusyBlock(int width, double phase);

protected:
    void paint(juce::Graphics& g) override;
    // Left empty on purpose: the base would start its polling timer here.
    void visibilityChanged() override;

private:
    // The phase of the sweep now, from the millisecond counter.
    static double PhaseNow();

    double& m_value;
    double m_drawn;
    bool m_busy = false;
    juce::Range<int> m_drawnBlock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterProgressBar)
};

}  // namespace Velmora::Updater
