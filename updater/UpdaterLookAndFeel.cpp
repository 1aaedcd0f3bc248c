#include "UpdaterLookAndFeel.h"

#include <algorithm>
#include <optional>

#include "FontFileTypeface.h"
#include "common/Log.h"
#include "platform/SystemFonts.h"

namespace Velmora::Updater {

namespace {

// A code point no font maps (the last one, a noncharacter): its shape is the typeface's shape
// for a missing character, a box in most fonts.
constexpr juce::juce_wchar kMissingCharacter = 0x10FFFF;

juce::Path OutlineOf(juce::Typeface& typeface, juce::juce_wchar character) {
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    typeface.getGlyphPositions(juce::String::charToString(character), glyphs, offsets);
    juce::Path outline;
    if (!glyphs.isEmpty()) typeface.getOutlineForGlyph(glyphs.getFirst(), outline);
    return outline;
}

}  // namespace

UpdaterLookAndFeel::~UpdaterLookAndFeel() = default;

bool UpdaterLookAndFeel::DrawsEveryCharacter(juce::Typeface& typeface, const juce::String& text) {
    const juce::Path missing = OutlineOf(typeface, kMissingCharacter);
    for (const juce::juce_wchar character : text) {
        if (juce::CharacterFunctions::isWhitespace(character)) continue;
        const juce::Path outline = OutlineOf(typeface, character);
        if (outline.isEmpty() || outline == missing) return false;
    }
    return true;
}

void UpdaterLookAndFeel::UseTypefaceFor(const std::vector<std::string>& texts, const std::string& language) {
    setDefaultSansSerifTypeface(ChooseTypeface(texts, language));
    // Fonts made before keep the typeface they resolved to until the cache lets it go (the
    // look and feel clears it only when its own choice changes).
    juce::Typeface::clearTypefaceCache();
}

juce::Typeface::Ptr UpdaterLookAndFeel::ChooseTypeface(const std::vector<std::string>& texts,
                                                       const std::string& language) {
    juce::String all;
    for (const std::string& text : texts) {
        all << juce::String::fromUTF8(text.c_str(), static_cast<int>(text.size())) << " ";
    }

    // The framework's own choice first: it draws the Latin, Greek and Cyrillic texts, as it
    // always has, and costs no font search. Kept as the look and feel's own face, it draws the
    // window with the glyphs the check has loaded (each costs a pass over the whole font).
    const juce::Typeface::Ptr standard = juce::Font::getDefaultTypefaceForFont(juce::Font());
    if (standard != nullptr && DrawsEveryCharacter(*standard, all)) return standard;
    if (const std::optional<Platform::FontFace> face = Platform::FindSansSerifFace(all.toStdString(), language)) {
        // Drawn at the size the default face draws: the same font height gives the same digits.
        const juce::Typeface::Ptr typeface = FontFileTypeface::Open(
            face->file, face->index, standard != nullptr ? FontFileTypeface::MatchOf(*standard) : FontFileTypeface::Match{});
        if (typeface != nullptr && DrawsEveryCharacter(*typeface, all)) {
            VELMORA_LOG("init", LogInfo, "Window typeface for '" << language << "': " << face->family);
            return typeface;
        }
    }
    VELMORA_LOG("init", LogWarning,
                "No installed font has every character of the window's texts in '"
                    << language << "'; some may not show (install fonts-noto-cjk)");
    return nullptr;
}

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

juce::Rectangle<int> UpdaterLookAndFeel::ButtonTextArea(int width, int height) {
    const int verticalMargin = std::min(4, juce::roundToInt(static_cast<float>(height) * 0.3f));
    return {kButtonTextMargin, verticalMargin, width - 2 * kButtonTextMargin, height - 2 * verticalMargin};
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

void UpdaterLookAndFeel::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool /*highlighted*/,
                                        bool /*down*/) {
    // As the V2 look draws it, but with the margins of the V3 button's corners rather than of a
    // pill-shaped one: "Launch Installer" and its translations fit at their natural width.
    g.setFont(getTextButtonFont(button, button.getHeight()));
    g.setColour(button.findColour(button.getToggleState() ? juce::TextButton::textColourOnId
                                                          : juce::TextButton::textColourOffId)
                    .withMultipliedAlpha(button.isEnabled() ? 1.0f : 0.5f));
    const juce::Rectangle<int> area = ButtonTextArea(button.getWidth(), button.getHeight());
    if (area.getWidth() > 0) g.drawFittedText(button.getButtonText(), area, juce::Justification::centred, 2);
}

}  // namespace Velmora::Updater
