/*
 * Turns the language into an ordered list of family names, and those into indices of the system
 * collection, followed by the index of each family there. The text becomes a list of code points,
 * which FaceFor checks against one family at a time until one passes. COM objects are held in
 * Released, so the early returns release what was obtained so far. A failure within one family
 * moves the search on to the next, while a failure to get the factory or the collection ends it
 * with nothing.
 */
#include "platform/SystemFonts.h"

#include <vector>

#include "platform/Win32_windows.h"

#include <dwrite.h>

// The system's font collection as DirectWrite sees it: the sans-serif faces Windows ships for the
// language first (Segoe UI, then Yu Gothic and Meiryo for Japanese, Microsoft YaHei for Chinese,
// ...), then every other family, the first whose regular face has a glyph for each character. The
// face's file comes from DirectWrite's local file loader, its index in a collection from the face.

namespace Velmora::Platform {
namespace {

// Owns one COM reference and releases it at the end of the scope. Taking its address hands out the
// raw pointer slot for an out parameter: do so only while it is empty, as an old pointer would be
// overwritten without a release. Do not copy it, or both copies release the same reference.
template <class T>
struct Released {
    T* pointer = nullptr;
    ~Released() {
        if (pointer != nullptr) pointer->Release();
    }
    T* operator->() const { return pointer; }
    T** operator&() { return &pointer; }
};

std::vector<std::wstring> PreferredFamilies(const std::string& language) {
    // Drops encoding and modifier: "ja_JP.UTF-8" becomes "ja_JP". Without either, the whole string
    // stays.
    const std::string tag = language.substr(0, language.find_first_of(".@"));
    const auto starts = [&tag](const char* prefix) { return tag.rfind(prefix, 0) == 0; };
    std::vector<std::wstring> families;
    if (starts("ja")) families = {L"Yu Gothic UI", L"Yu Gothic", L"Meiryo UI", L"Meiryo", L"MS UI Gothic"};
    // Tested before plain "zh", which is a prefix of these tags as well.
    if (starts("zh_TW") || starts("zh-TW") || starts("zh_HK") || starts("zh-HK")) {
        families = {L"Microsoft JhengHei UI", L"Microsoft JhengHei", L"PMingLiU"};
    } else if (starts("zh")) {
        families = {L"Microsoft YaHei UI", L"Microsoft YaHei", L"SimHei", L"NSimSun"};
    }
    if (starts("ko")) families = {L"Malgun Gothic"};
    for (const wchar_t* general : {L"Segoe UI", L"Tahoma", L"Arial", L"Microsoft Sans Serif"}) families.push_back(general);
    return families;
}

// The code points of `text` that need a glyph: all but blanks. Nothing when it is not UTF-8.
std::optional<std::vector<UINT32>> CharactersOf(const std::string& text) {
    const std::wstring wide = Widen(text);
    // Widen replaces invalid bytes with U+FFFD, so bad input does not come back as the same bytes.
    if (Narrow(wide) != text) return std::nullopt;
    std::vector<UINT32> characters;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        UINT32 character = wide[i];
        if (character >= 0xD800 && character <= 0xDBFF && i + 1 < wide.size()) {
            // Joins a surrogate pair: D842 DFB7 gives 0x10000 + 0x10800 + 0x3B7 = 0x20BB7. The
            // second unit needs no check, as Widen yields only whole pairs.
            character = 0x10000 + ((character - 0xD800) << 10) + (wide[++i] - 0xDC00);
        }
        if (character > 0x20 && character != 0x7f && character != 0xa0) characters.push_back(character);
    }
    return characters;
}

std::wstring FamilyName(IDWriteFontFamily* family) {
    Released<IDWriteLocalizedStrings> names;
    if (FAILED(family->GetFamilyNames(&names))) return std::wstring();
    UINT32 index = 0;
    BOOL exists = FALSE;
    // Without an English name the first one listed is used.
    if (FAILED(names->FindLocaleName(L"en-us", &index, &exists)) || !exists) index = 0;
    UINT32 length = 0;
    if (FAILED(names->GetStringLength(index, &length))) return std::wstring();
    // The length excludes the terminator, which GetString writes too; the resize below cuts it off
    // again.
    std::wstring name(length + 1, L'\0');
    if (FAILED(names->GetString(index, name.data(), length + 1))) return std::wstring();
    name.resize(length);
    return name;
}

// The face of `family` for regular text when it covers `characters` and lies in a local file.
std::optional<FontFace> FaceFor(IDWriteFontFamily* family, const std::vector<UINT32>& characters) {
    Released<IDWriteFont> font;
    // DirectWrite returns the closest match, possibly with simulated bold or slant. Such a face is
    // refused, because a file and an index cannot express the simulation.
    if (FAILED(family->GetFirstMatchingFont(DWRITE_FONT_WEIGHT_NORMAL, DWRITE_FONT_STRETCH_NORMAL,
                                            DWRITE_FONT_STYLE_NORMAL, &font)) ||
        font->GetSimulations() != DWRITE_FONT_SIMULATIONS_NONE) {
        return std::nullopt;
    }
    for (const UINT32 character : characters) {
        BOOL has = FALSE;
        if (FAILED(font->HasCharacter(character, &has)) || !has) return std::nullopt;
    }
    Released<IDWriteFontFace> face;
    // In: room for one file; out: the number of files. A face spread over several cannot be
    // described by one path.
    UINT32 files = 1;
    Released<IDWriteFontFile> file;
    if (FAILED(font->CreateFontFace(&face)) || FAILED(face->GetFiles(&files, &file)) || files != 1) return std::nullopt;
    const void* key = nullptr;
    UINT32 keySize = 0;
    Released<IDWriteFontFileLoader> loader;
    Released<IDWriteLocalFontFileLoader> local;
    // The key means something only to the loader that made it. A loader without the local
    // interface has no path to give, so the face is passed over.
    if (FAILED(file->GetReferenceKey(&key, &keySize)) || FAILED(file->GetLoader(&loader)) ||
        FAILED(loader->QueryInterface(__uuidof(IDWriteLocalFontFileLoader), reinterpret_cast<void**>(&local)))) {
        return std::nullopt;
    }
    UINT32 length = 0;
    if (FAILED(local->GetFilePathLengthFromKey(key, keySize, &length))) return std::nullopt;
    std::wstring path(length + 1, L'\0');
    if (FAILED(local->GetFilePathFromKey(key, keySize, path.data(), length + 1))) return std::nullopt;
    path.resize(length);
    FontFace found;
    found.file = Narrow(path);
    found.index = static_cast<int>(face->GetIndex());
    found.family = Narrow(FamilyName(family));
    return found;
}

}  // namespace

std::optional<FontFace> FindSansSerifFace(const std::string& text, const std::string& language) {
    const std::optional<std::vector<UINT32>> characters = CharactersOf(text);
    if (!characters) return std::nullopt;
    Released<IDWriteFactory> factory;
    Released<IDWriteFontCollection> collection;
    // An isolated factory shares no DirectWrite state with other users in the process. It is
    // declared before the collection and so released after it.
    if (FAILED(::DWriteCreateFactory(DWRITE_FACTORY_TYPE_ISOLATED, __uuidof(IDWriteFactory),
                                     reinterpret_cast<IUnknown**>(&factory))) ||
        FAILED(factory->GetSystemFontCollection(&collection, FALSE))) {
        return std::nullopt;
    }
    std::vector<UINT32> order;
    for (const std::wstring& name : PreferredFamilies(language)) {
        UINT32 index = 0;
        BOOL exists = FALSE;
        if (SUCCEEDED(collection->FindFamilyName(name.c_str(), &index, &exists)) && exists) order.push_back(index);
    }
    // Preferred families appear a second time here; if Segoe UI is index 40, the order is 40, 0, 1
    // and so on up to 40 again. The repeat costs one more check but cannot change the result,
    // since the family has already failed by then.
    for (UINT32 index = 0; index < collection->GetFontFamilyCount(); ++index) order.push_back(index);
    for (const UINT32 index : order) {
        Released<IDWriteFontFamily> family;
        if (FAILED(collection->GetFontFamily(index, &family))) continue;
        if (auto face = FaceFor(family.pointer, *characters)) return face;
    }
    return std::nullopt;
}

}  // namespace Velmora::Platform
