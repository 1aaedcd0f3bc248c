#pragma once
// The application's look and feel: the V3 look, except that progress bars are drawn flat, filled
// from the left, with no animation while the progress is unknown (a negative value shows empty).
// Used on the message thread only, like every JUCE look and feel.

#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora::Updater {

class UpdaterLookAndFeel final : public juce::LookAndFeel_V3 {
public:
    UpdaterLookAndFeel() = default;
    ~UpdaterLookAndFeel() override;

    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                         const juce::String& textToShow) override;

    // Width in pixels filled for `progress` on a bar `width` wide: progress clamped to [0, 1]
    // (not-a-number counts as 0), truncated toward zero.
    static int FilledWidth(int width, double progress);

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterLookAndFeel)
};

}  // namespace Velmora::Updater
