#include "platform/MessageCatalog.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/Win32_windows.h"

// Windows has no gettext: the catalogs (the same .mo files) are read here, by the documented
// format. The language is the environment's by gettext's rules when one is set there, else the
// user's Windows display language. Console text reaches the console as UTF-16 and pipes as UTF-8,
// so the character set answered is "UTF-8"; conversions into a Windows code page ("CP1252") refuse
// what it lacks (no best-fit look-alikes).

namespace Velmora::Platform {
namespace {

using Catalog = std::map<std::string, std::string, std::less<>>;

struct Catalogs {
    std::mutex mutex;
    // Every translation ever read, never changed or freed: the texts handed out stay valid when
    // a catalog is opened again.
    std::list<std::string> texts;
    std::map<std::string, std::map<std::string, const char*, std::less<>>> byDomain;
};

Catalogs& Loaded() {
    // Never destroyed: CatalogText's pointers stay valid to the end of the process.
    static Catalogs* catalogs = new Catalogs();
    return *catalogs;
}

std::optional<std::string> Environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// The languages to try, best first, as catalog folder names ("pt_BR", then "pt").
std::vector<std::string> Languages() {
    std::vector<std::string> wanted;
    std::optional<std::string> locale = Environment("LC_ALL");
    if (!locale) locale = Environment("LC_MESSAGES");
    if (!locale) locale = Environment("LANG");
    if (locale && (*locale == "C" || *locale == "POSIX")) return wanted;
    if (const auto list = Environment("LANGUAGE"); list && locale) {
        for (std::size_t start = 0; start <= list->size();) {
            const std::size_t end = std::min(list->find(':', start), list->size());
            if (end > start) wanted.push_back(list->substr(start, end - start));
            start = end + 1;
        }
    }
    if (locale) wanted.push_back(*locale);
    if (wanted.empty()) {
        // "pt-BR" as Windows writes it.
        wchar_t name[LOCALE_NAME_MAX_LENGTH] = {};
        if (::GetUserDefaultLocaleName(name, LOCALE_NAME_MAX_LENGTH) > 0) {
            std::string text = Narrow(std::wstring(name));
            for (char& c : text) c = c == '-' ? '_' : c;
            wanted.push_back(text);
        }
        const LANGID ui = ::GetUserDefaultUILanguage();
        if (::LCIDToLocaleName(MAKELCID(ui, SORT_DEFAULT), name, LOCALE_NAME_MAX_LENGTH, 0) > 0) {
            std::string text = Narrow(std::wstring(name));
            for (char& c : text) c = c == '-' ? '_' : c;
            wanted.insert(wanted.begin(), text);
        }
    }
    // "de_DE.UTF-8@euro" is "de_DE", and after it "de"; Windows scripts ("zh_Hans_CN") fall back
    // to the language alone as well.
    std::vector<std::string> names;
    for (std::string name : wanted) {
        name = name.substr(0, name.find_first_of(".@"));
        if (name.empty()) continue;
        names.push_back(name);
        const std::size_t underscore = name.find('_');
        if (underscore != std::string::npos) {
            const std::size_t last = name.rfind('_');
            if (last != underscore) names.push_back(name.substr(0, underscore) + name.substr(last));
            names.push_back(name.substr(0, underscore));
        }
    }
    return names;
}

std::uint32_t Word(const std::string& data, std::size_t at, bool swapped) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
    return swapped ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
                   : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
}

// The texts of a .mo file: magic, revision, count, offsets of the two tables of (length,
// offset) pairs, originals and translations. Anything out of bounds reads as no catalog.
std::optional<Catalog> ReadMo(const std::string& path) {
    std::ifstream file(Widen(path).c_str(), std::ios::binary);
    if (!file) return std::nullopt;
    const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (data.size() < 28) return std::nullopt;
    const std::uint32_t magic = Word(data, 0, false);
    if (magic != 0x950412DEu && magic != 0xDE120495u) return std::nullopt;
    const bool swapped = magic == 0xDE120495u;
    const std::uint64_t count = Word(data, 8, swapped);
    const std::uint64_t originals = Word(data, 12, swapped);
    const std::uint64_t translations = Word(data, 16, swapped);
    if (originals + count * 8 > data.size() || translations + count * 8 > data.size()) return std::nullopt;
    const auto text = [&](std::uint64_t table, std::uint64_t i) -> std::optional<std::string> {
        const std::uint64_t length = Word(data, static_cast<std::size_t>(table + i * 8), swapped);
        const std::uint64_t offset = Word(data, static_cast<std::size_t>(table + i * 8 + 4), swapped);
        if (offset + length + 1 > data.size()) return std::nullopt;
        return data.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    };
    Catalog catalog;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto original = text(originals, i);
        auto translation = text(translations, i);
        if (!original || !translation) return std::nullopt;
        // A plural entry holds its forms one after another, each ending with a zero byte; the
        // first form is the singular's.
        original->resize(std::min(original->size(), original->find('\0')));
        translation->resize(std::min(translation->size(), translation->find('\0')));
        catalog.emplace(std::move(*original), std::move(*translation));
    }
    return catalog;
}

}  // namespace

std::string OpenMessageCatalog(const std::string& domain, const std::string& folder) {
    Catalog catalog;
    if (!folder.empty()) {
        for (const std::string& language : Languages()) {
            if (auto read = ReadMo(folder + "\\" + language + "\\LC_MESSAGES\\" + domain + ".mo")) {
                catalog = std::move(*read);
                break;
            }
        }
    }
    Catalogs& loaded = Loaded();
    std::lock_guard<std::mutex> lock(loaded.mutex);
    auto& texts = loaded.byDomain[domain];
    texts.clear();
    for (auto& [original, translation] : catalog) {
        if (translation.empty()) continue;
        loaded.texts.push_back(std::move(translation));
        texts.emplace(original, loaded.texts.back().c_str());
    }
    return "UTF-8";
}

const char* CatalogText(const std::string& domain, const char* msgid) {
    Catalogs& loaded = Loaded();
    std::lock_guard<std::mutex> lock(loaded.mutex);
    const auto catalog = loaded.byDomain.find(domain);
    if (catalog == loaded.byDomain.end()) return msgid;
    const auto text = catalog->second.find(std::string_view(msgid));
    return text == catalog->second.end() ? msgid : text->second;
}

std::optional<std::string> ConvertFromUtf8(const std::string& text, const std::string& charset) {
    std::string upper;
    for (const char c : charset) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (upper == "UTF-8" || upper == "UTF8") return text;
    UINT codePage = 0;
    for (const char* prefix : {"CP", "WINDOWS-"}) {
        const std::string start(prefix);
        if (upper.compare(0, start.size(), start) == 0) codePage = static_cast<UINT>(std::atoi(upper.c_str() + start.size()));
    }
    if (codePage == 0) return std::nullopt;
    const std::wstring wide = Widen(text);
    if (wide.empty()) return std::string();
    BOOL lossy = FALSE;
    const int size = ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, &lossy);
    if (size <= 0 || lossy) return std::nullopt;
    std::string result(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), result.data(),
                          size, nullptr, &lossy);
    if (lossy) return std::nullopt;
    return result;
}

}  // namespace Velmora::Platform
