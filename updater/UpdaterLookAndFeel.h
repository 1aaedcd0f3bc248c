#pragma once
// The application's look and feel: the V3 look, except that progress bars are drawn flat, filled
// from the left, with no animation while the progress is unknown (a negative value shows empty),
// that button texts use the button's width but for its rounded corners, and that the typeface is
// one that has a glyph for every character of the window's texts in the user's language. Used on
// the message thread only, like every JUCE look and feel.

#include <string>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora::Updater {

class UpdaterLookAndFeel final : public juce::LookAndFeel_V3 {
public:
    // Room kept free at each side of a button's text: the V3 button's corners are this round.
    static constexpr int kButtonTextMargin = 4;

    UpdaterLookAndFeel() = default;
    ~UpdaterLookAndFeel() override;

    // Chooses the typeface for `texts` (UTF-8): the framework's default sans-serif when it has
    // every character of them, else the face the system prefers for `language` among those that
    // have them all (the CJK languages), scaled to draw at the default face's size (its digits as
    // tall, its baseline at the same place). When none has them, the default stays and draws what it
    // has; that is logged. The window's texts are all of one regular style: the face chosen
    // draws every font of the default sans-serif name.
    void UseTypefaceFor(const std::vector<std::string>& texts, const std::string& language);

    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                         const juce::String& textToShow) override;
    void drawButtonText(juce::Graphics& g, juce::TextButton& button, bool highlighted, bool down) override;

    // Width in pixels filled for `progress` on a bar `width` wide: progress clamped to [0, 1]
    // (not-a-number counts as 0), truncated toward zero.
    static int FilledWidth(int width, double progress);
    // Where a button of this size draws its text.
    static juce::Rectangle<int> ButtonTextArea(int width, int height);
    // True when `typeface` has a glyph of its own for every character of `text` but blanks,
    // rather than the shape it draws for a character it lacks.
    static bool DrawsEveryCharacter(juce::Typeface& typeface, const juce::String& text);

private:
    // The typeface for `texts`; null when none has all their characters.
    static juce::Typeface::Ptr ChooseTypeface(const std::vector<std::string>& texts, const std::string& language);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdaterLookAndFeel)
};

}  // namespace Velmora::Updater
