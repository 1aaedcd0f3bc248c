#pragma once
// The installed fonts as the system's font configuration ranks them (fontconfig on Linux;
// DirectWrite's collection on Windows, the faces Windows ships for the language first): the
// face to draw a text with when the framework's default one lacks some of its characters.
// Any thread; each call loads the configuration and its caches afresh (a few milliseconds) and
// keeps nothing. Never throws.

#include <optional>
#include <string>

namespace Velmora::Platform {

struct FontFace {
    std::string file;    // the font file: .ttf, .otf, or a .ttc collection of faces
    int index = 0;       // the face in that file
    std::string family;  // "Noto Sans CJK JP"
};

// The scalable sans-serif face the configuration prefers for `language` ("ja", "zh_CN", "pt-BR";
// empty: no preference) among those with a glyph for every character of `text` (UTF-8; blanks
// need none). Nothing when no installed face has them all.
std::optional<FontFace> FindSansSerifFace(const std::string& text, const std::string& language);

}  // namespace Velmora::Platform
