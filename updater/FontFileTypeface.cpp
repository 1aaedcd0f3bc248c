/*
 * Builds a drawable typeface from one face of a font file. Open checks that the face can be scaled
 * and passes the FreeType handles to the constructor, which settles one scale and the ascent,
 * optionally from the figures MatchOf measured on another typeface. Glyphs come later, on demand:
 * loadGlyphIfPossible decomposes an outline through the callbacks below, which append to a path,
 * and applies that same scale to the advance.
 */
#include "FontFileTypeface.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

namespace Velmora::Updater {

namespace {

// An outline walked into a path: font units scaled so that ascent plus descent is 1, y downwards
// (the framework's glyph space).
struct OutlineWalk {
    juce::Path* path;
    float scale;

    juce::Point<float> At(const FT_Vector* point) const {
        return {static_cast<float>(point->x) * scale, -static_cast<float>(point->y) * scale};
    }
};

int MoveTo(const FT_Vector* to, void* user) {
    auto* walk = static_cast<OutlineWalk*>(user);
    // FreeType reports no end of a contour, so each new one closes the one before;
    // loadGlyphIfPossible closes the last.
    if (!walk->path->isEmpty()) walk->path->closeSubPath();
    walk->path->startNewSubPath(walk->At(to));
    // Zero lets the decomposition go on; any other value would abort it.
    return 0;
}

int LineTo(const FT_Vector* to, void* user) {
    auto* walk = static_cast<OutlineWalk*>(user);
    walk->path->lineTo(walk->At(to));
    return 0;
}

int ConicTo(const FT_Vector* control, const FT_Vector* to, void* user) {
    auto* walk = static_cast<OutlineWalk*>(user);
    walk->path->quadraticTo(walk->At(control), walk->At(to));
    return 0;
}

int CubicTo(const FT_Vector* control1, const FT_Vector* control2, const FT_Vector* to, void* user) {
    auto* walk = static_cast<OutlineWalk*>(user);
    walk->path->cubicTo(walk->At(control1), walk->At(control2), walk->At(to));
    return 0;
}

// The height of the digit 0 of `face` in font units; 0 when it has none.
float DigitHeight(FT_Face face) {
    const FT_UInt glyph = FT_Get_Char_Index(face, static_cast<FT_ULong>('0'));
    // Unscaled loading leaves the metrics in font units, the same units the scale converts from.
    if (glyph == 0 || FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING |
                                                     FT_LOAD_IGNORE_TRANSFORM) != 0) {
        return 0.0f;
    }
    return static_cast<float>(face->glyph->metrics.height);
}

}  // namespace

FontFileTypeface::Match FontFileTypeface::MatchOf(juce::Typeface& typeface) {
    Match match;
    match.ascent = typeface.getAscent();
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    typeface.getGlyphPositions("0", glyphs, offsets);
    juce::Path outline;
    if (!glyphs.isEmpty()) typeface.getOutlineForGlyph(glyphs.getFirst(), outline);
    // An empty outline gives 0, which makes the constructor keep the face's own scale.
    match.digitHeight = outline.isEmpty() ? 0.0f : outline.getBounds().getHeight();
    return match;
}

juce::Typeface::Ptr FontFileTypeface::Open(const std::string& path, int index, const Match& match) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Face(library, path.c_str(), index, &face) != 0) {
        FT_Done_FreeType(library);
        return nullptr;
    }
    // The constructor divides by this difference, so it must be positive. The descender is
    // normally negative: 880 - (-120) = 1000 units, a scale of 0.001.
    if (!FT_IS_SCALABLE(face) || face->ascender - face->descender <= 0) {
        FT_Done_Face(face);
        FT_Done_FreeType(library);
        return nullptr;
    }
    // The new object owns both handles from here; the returns above release them themselves.
    return new FontFileTypeface(library, face, match);
}

FontFileTypeface::FontFileTypeface(FT_LibraryRec_* library, FT_FaceRec_* face, const Match& match)
    : m_library(library), m_face(face), m_scale(1.0f / static_cast<float>(face->ascender - face->descender)) {
    float ascent = static_cast<float>(face->ascender) * m_scale;
    const float digit = DigitHeight(face);
    // Scale and ascent change together or not at all. With a wanted digit height of 0.6 and a
    // digit of 750 units, the scale becomes 0.0008.
    if (match.digitHeight > 0.0f && digit > 0.0f && match.ascent > 0.0f) {
        m_scale = match.digitHeight / digit;
        ascent = match.ascent;
    }
    setCharacteristics(juce::String::fromUTF8(face->family_name != nullptr ? face->family_name : ""),
                       juce::String::fromUTF8(face->style_name != nullptr ? face->style_name : ""), ascent, L' ');
}

FontFileTypeface::~FontFileTypeface() {
    // The face goes first: closing the library destroys its remaining faces, and m_face would then
    // dangle.
    FT_Done_Face(m_face);
    FT_Done_FreeType(m_library);
}

bool FontFileTypeface::loadGlyphIfPossible(juce::juce_wchar character) {
    // A character the face lacks gets its glyph 0, the "missing" shape, as in any typeface.
    const FT_UInt glyph = FT_Get_Char_Index(m_face, static_cast<FT_ULong>(character));
    if (FT_Load_Glyph(m_face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING |
                                         FT_LOAD_IGNORE_TRANSFORM) != 0 ||
        m_face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) {
        return false;
    }
    const float scale = m_scale;
    juce::Path shape;
    OutlineWalk walk{&shape, scale};
    const FT_Outline_Funcs funcs{&MoveTo, &LineTo, &ConicTo, &CubicTo, 0, 0};
    if (FT_Outline_Decompose(&m_face->glyph->outline, &funcs, &walk) != 0) return false;
    // A blank glyph such as a space has no contour to close, but is still added for its advance.
    if (!shape.isEmpty()) shape.closeSubPath();
    addGlyph(character, shape, static_cast<float>(m_face->glyph->metrics.horiAdvance) * scale);
    return true;
}

}  // namespace Velmora::Updater
