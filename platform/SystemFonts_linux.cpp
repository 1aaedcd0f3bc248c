#include "platform/SystemFonts.h"

#include <fontconfig/fontconfig.h>

#include <cctype>
#include <memory>
#include <vector>

namespace Velmora::Platform {

namespace {

struct ConfigDeleter {
    void operator()(FcConfig* config) const { FcConfigDestroy(config); }
};
struct PatternDeleter {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
};
struct FontSetDeleter {
    void operator()(FcFontSet* set) const { FcFontSetDestroy(set); }
};

// The characters of `text` that need a glyph: every one but blanks. Nothing when it is not UTF-8.
std::optional<std::vector<FcChar32>> CharactersOf(const std::string& text) {
    std::vector<FcChar32> characters;
    const auto* bytes = reinterpret_cast<const FcChar8*>(text.data());
    int left = static_cast<int>(text.size());
    while (left > 0) {
        FcChar32 character = 0;
        const int length = FcUtf8ToUcs4(bytes, &character, left);
        if (length <= 0) return std::nullopt;
        if (character > 0x20 && character != 0x7f && character != 0xa0) characters.push_back(character);
        bytes += length;
        left -= length;
    }
    return characters;
}

// fontconfig names languages as RFC 3066 tags: "zh-cn" for the locale name "zh_CN.UTF-8".
std::string LanguageTag(const std::string& language) {
    std::string tag;
    for (const char c : language) {
        if (c == '.' || c == '@') break;
        tag += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return tag;
}

bool Covers(const FcPattern* font, const std::vector<FcChar32>& characters) {
    FcCharSet* charset = nullptr;
    FcBool outline = FcFalse;
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch) return false;
    if (FcPatternGetBool(font, FC_OUTLINE, 0, &outline) != FcResultMatch || !outline) return false;
    for (const FcChar32 character : characters) {
        if (!FcCharSetHasChar(charset, character)) return false;
    }
    return true;
}

}  // namespace

std::optional<FontFace> FindSansSerifFace(const std::string& text, const std::string& language) {
    const std::optional<std::vector<FcChar32>> characters = CharactersOf(text);
    if (!characters) return std::nullopt;
    // A configuration of this call's own: no process-wide state is left behind (the shared one
    // lives until FcFini, which no one may call while another part of the process uses it).
    std::unique_ptr<FcConfig, ConfigDeleter> config(FcInitLoadConfigAndFonts());
    if (!config) return std::nullopt;

    std::unique_ptr<FcPattern, PatternDeleter> pattern(FcPatternCreate());
    if (!pattern) return std::nullopt;
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    const std::string tag = LanguageTag(language);
    if (!tag.empty()) FcPatternAddString(pattern.get(), FC_LANG, reinterpret_cast<const FcChar8*>(tag.c_str()));
    FcConfigSubstitute(config.get(), pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());

    // Every installed face, best first for this family and language; the first that has all
    // the characters wins (the configuration's own choice, unless it lacks some).
    FcResult result = FcResultNoMatch;
    std::unique_ptr<FcFontSet, FontSetDeleter> fonts(
        FcFontSort(config.get(), pattern.get(), FcFalse, nullptr, &result));
    if (!fonts) return std::nullopt;
    for (int i = 0; i < fonts->nfont; ++i) {
        const FcPattern* font = fonts->fonts[i];
        if (!Covers(font, *characters)) continue;
        FcChar8* file = nullptr;
        FcChar8* family = nullptr;
        int index = 0;
        if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) continue;
        FcPatternGetInteger(font, FC_INDEX, 0, &index);
        FontFace face;
        face.file = reinterpret_cast<const char*>(file);
        face.index = index;
        if (FcPatternGetString(font, FC_FAMILY, 0, &family) == FcResultMatch) {
            face.family = reinterpret_cast<const char*>(family);
        }
        return face;
    }
    return std::nullopt;
}

}  // namespace Velmora::Platform
