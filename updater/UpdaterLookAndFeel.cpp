#include "UpdaterLookAndFeel.h"

namespace Velmora::Updater {

UpdaterLookAndFeel::~UpdaterLookAndFeel() = default;

int UpdaterLookAndFeel::FilledWidth(int width, double progress) {
    double clamped = progress;
    if (progress > 1.0) {
        clamped = 1.0;
    } else if (!(progress > 0.0)) {
        // Also catches NaN, which compares false with everything.
        clamped = 0.0;
    }
    return static_cast<int>(width * clamped);
}

void UpdaterLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                                         double progress, const juce::String& textToShow) {
    // The bar's own colours (or the look and feel's), never a parent component's.
    const juce::Colour background = bar.findColour(juce::ProgressBar::backgroundColourId, false);
    const juce::Colour foreground = bar.findColour(juce::ProgressBar::foregroundColourId, false);

    g.fillAll(background);
    g.setColour(foreground);
    g.fillRect(0, 0, FilledWidth(width, progress), height);

    if (textToShow.isNotEmpty()) {
        g.setColour(juce::Colour::contrasting(background, foreground));
        g.setFont(static_cast<float>(height) * 0.6f);
        g.drawText(textToShow, 0, 0, width, height, juce::Justification::centred, false);
    }
}

}  // namespace Velmora::Updater
