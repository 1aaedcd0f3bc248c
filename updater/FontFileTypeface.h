#pragma once
// A typeface read through FreeType from one face of a font file, for the faces the framework's
// own font list leaves out: it scans .ttf and .otf files only, so the faces of a .ttc collection
// (the CJK fonts) never show there. Glyph outlines are loaded on first use, scaled as the
// framework's own typefaces are, or, when given a face to match, so that its digits are as tall
// as that face's and its baseline sits where that face's does: a CJK face's lines are much
// taller for its size than a Latin face's, so at the same font height it would draw everything
// smaller. There is no kerning (the faces this is for carry none in the legacy table FreeType
// reads). Used on the message thread, like every typeface that draws; shared through
// juce::Typeface::Ptr.

#include <string>

#include <juce_graphics/juce_graphics.h>

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace Velmora::Updater {

class FontFileTypeface final : public juce::CustomTypeface {
public:
    // What a face is made to match, in units of the font's height.
    struct Match {
        float digitHeight = 0.0f;  // the height of the digit 0; 0: the face's own scale
        float ascent = 0.0f;       // the part of the height above the baseline
    };
    // The digit height and ascent of `typeface`; a zero digit height when it has no '0'.
    static Match MatchOf(juce::Typeface& typeface);

    // Face `index` of the font file at `path`, scaled to `match` when the face has a '0' (and
    // `match` a digit height); null when FreeType cannot read it as scalable.
    static juce::Typeface::Ptr Open(const std::string& path, int index, const Match& match);
    ~FontFileTypeface() override;

    bool loadGlyphIfPossible(juce::juce_wchar character) override;

private:
    FontFileTypeface(FT_LibraryRec_* library, FT_FaceRec_* face, const Match& match);

    FT_LibraryRec_* m_library;
    FT_FaceRec_* m_face;
    // Font units to units of the font's height.
    float m_scale;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(FontFileTypeface)
};

}  // namespace Velmora::Updater
