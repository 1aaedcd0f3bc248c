#pragma once
// The panel's progress bar: a framework progress bar (drawn by the look and feel's
// drawProgressBar, with its percentage text) that is repainted only when its value changes.
// The framework's own bar polls its value on a 30 ms timer of its own while visible, which keeps
// two threads waking all the time even when nothing moves; this one has no timer: its owner
// calls Refresh after writing the value. Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora::Updater {

class UpdaterProgressBar final : public juce::ProgressBar {
public:
    // value: the progress field the bar shows (a fraction; negative or above 1 shows no text).
    explicit UpdaterProgressBar(double& value);
    ~UpdaterProgressBar() override;

    // Repaints when the value differs from the one last drawn.
    void Refresh();

    // The text drawn on the bar for a value: "N%" for 0..1, else none.
    static juce::String TextFor(double value);

protected:
    void paint(juce::Graphics& g) override;
    // Left empty on purpose: the base would start its polling timer here.
    void visibilityChanged() override;

private:
    double& m_value;
    double m_drawn;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterProgressBar)
};

}  // namespace Velmora::Updater
