#include "Translation.h"

#include <cstring>
#include <optional>

#include "platform/MessageCatalog.h"

namespace Velmora::Updater {

namespace {

// The locale's character set; written by Open before any other thread runs, read-only after.
std::string g_charset = "UTF-8";

bool IsUtf8(const std::string& charset) {
    return charset == "UTF-8" || charset == "utf8" || charset == "UTF8";
}

std::string Substitute(std::string text, const std::string& argument) {
    const std::size_t at = text.find("%s");
    if (at != std::string::npos) text.replace(at, 2, argument);
    return text;
}

std::string Filled(const std::string& pattern,
                   std::initializer_list<std::pair<const char*, std::string>> values) {
    std::string text;
    for (std::size_t i = 0; i < pattern.size();) {
        const std::size_t close = pattern[i] == '{' ? pattern.find('}', i) : std::string::npos;
        bool replaced = false;
        for (const auto& [name, value] : values) {
            if (close != std::string::npos && pattern.compare(i + 1, close - i - 1, name) == 0) {
                text += value;
                i = close + 1;
                replaced = true;
                break;
            }
        }
        if (!replaced) text += pattern[i++];
    }
    return text;
}

}  // namespace

void Translation::Open(const std::string& folder) {
    g_charset = Platform::OpenMessageCatalog(kDomain, folder);
}

std::string Translation::ForWindow(const char* text) {
    // The empty text stays empty (the catalog's translation of it is its header).
    return *text == '\0' ? std::string() : std::string(Platform::CatalogText(kDomain, text));
}

std::string Translation::ForConsole(const char* text) {
    if (*text == '\0') return std::string();
    const char* translated = Platform::CatalogText(kDomain, text);
    if (translated == text || IsUtf8(g_charset)) return translated;
    // A terminal in another character set would show the UTF-8 bytes as garbage; the English
    // text is the next best (every character set of a locale holds ASCII).
    const std::optional<std::string> converted = Platform::ConvertFromUtf8(translated, g_charset);
    return converted ? *converted : std::string(text);
}

std::string Translation::ForConsole(const char* text, const std::string& argument) {
    return Substitute(ForConsole(text), argument);
}

std::string Translation::ForWindowFilled(const char* text,
                                         std::initializer_list<std::pair<const char*, std::string>> values) {
    return Filled(ForWindow(text), values);
}

std::string Translation::ForConsoleFilled(const char* text,
                                          std::initializer_list<std::pair<const char*, std::string>> values) {
    return Filled(ForConsole(text), values);
}

std::string Translation::Language() {
    // The catalog's header is the translation of the empty text; English has none.
    const std::string header = Platform::CatalogText(kDomain, "");
    static const char kField[] = "\nLanguage: ";
    const std::size_t at = ("\n" + header).find(kField);
    if (at == std::string::npos) return std::string();
    const std::size_t start = at + std::strlen(kField) - 1;
    const std::size_t end = header.find('\n', start);
    return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace Velmora::Updater
