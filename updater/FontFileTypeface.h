#pragma once
// A typeface read through FreeType from one face of a font file, for the faces the framework's
// own font list leaves out: it scans .ttf and .otf files only, so the faces of a .ttc collection
// (the CJK fonts) never show there. Glyph outlines are loaded on first use, scaled as the
// framework's own typefaces are; there is no kerning (the faces this is for carry none in the
// legacy table FreeType reads). Used on the message thread, like every typeface that draws;
// shared through juce::Typeface::Ptr.

#include <string>

#include <juce_graphics/juce_graphics.h>

struct FT_LibraryRec_;
struct FT_FaceRec_;

namespace Velmora::Updater {

class FontFileTypeface final : public juce::CustomTypeface {
public:
    // Face `index` of the font file at `path`; null when FreeType cannot read it as scalable.
    static juce::Typeface::Ptr Open(const std::string& path, int index);
    ~FontFileTypeface() override;

    bool loadGlyphIfPossible(juce::juce_wchar character) override;

private:
    FontFileTypeface(FT_LibraryRec_* library, FT_FaceRec_* face);

    FT_LibraryRec_* m_library;
    FT_FaceRec_* m_face;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(FontFileTypeface)
};

}  // namespace Velmora::Updater
