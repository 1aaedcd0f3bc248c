/*
 * Turns URLs and server text into single file names by plain string work, with no look at the
 * disk. FromUrl cuts out the last path segment, decodes it and passes it to Sanitize, which
 * Fallback uses too; decoding must come first, so that whatever an escape hid is still replaced.
 * The numbering functions only add to a name they are given and do not sanitize or shorten it
 * again.
 */
#include "download/DownloadName.h"

#include <cctype>

#include "common/TerminalText.h"

namespace Velmora::UpdateManager {
namespace {

// Longest extension kept whole when a long name is cut.
constexpr std::size_t kMaxKeptExtension = 16;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // The cast matters: std::tolower is undefined for the negative values a plain char may hold.
    const int lower = std::tolower(static_cast<unsigned char>(c));
    return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
}

std::string PercentDecoded(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two more characters, so a cut-off "%4" at the end, like "%zz", is copied
        // unchanged. Decoded output is not scanned again: "%2541" gives "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = HexValue(text[i + 1]);
            const int low = HexValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace

std::string DownloadName::FromUrl(const std::string& url) {
    // Query and fragment go first, so that a '/' or "://" inside them is not taken for part of the
    // path.
    std::string path = url.substr(0, url.find_first_of("?#"));
    const auto scheme = path.find("://");
    if (scheme != std::string::npos) {
        // The authority ends at the path's first '/'; without one there is no file name.
        const auto slash = path.find('/', scheme + 3);
        path = slash == std::string::npos ? std::string() : path.substr(slash);
    }
    // Segments are split before decoding: an encoded '/' stays inside its segment.
    const auto last = path.rfind('/');
    return Sanitize(PercentDecoded(last == std::string::npos ? path : path.substr(last + 1)));
}

std::string DownloadName::Sanitize(const std::string& text) {
    std::string name = ReplaceControls(text, '_');
    for (char& c : name) {
        if (c == '/' || c == '\\') c = '_';
    }
    // Runs after the replacements, so a '_' put in for a leading character stays: "../x" becomes
    // ".._x" and then "_x".
    const auto first = name.find_first_not_of(" .-");
    name = first == std::string::npos ? std::string() : name.substr(first);
    if (name.size() > kMaxBytes) {
        std::string extension = Extension(name);
        if (extension.size() > kMaxKeptExtension) extension.clear();
        // A 250-byte name ending in ".exe" keeps up to 196 bytes before the extension, 200 in all.
        // name[keep] is the first byte dropped; if it continues a character, the cut moves back to
        // that character's start.
        std::size_t keep = kMaxBytes - extension.size();
        // Never inside a UTF-8 sequence: back to the start of the character there.
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xc0) == 0x80) --keep;
        name = name.substr(0, keep) + extension;
    }
    return name;
}

std::string DownloadName::Fallback(const std::string& sku, const std::string& version) {
    const std::string name = Sanitize(sku + "-" + version + "-installer");
    return name.empty() ? "installer" : name;
}

std::string DownloadName::Numbered(const std::string& name, int number) {
    const std::string extension = Extension(name);
    // The number goes before the last extension only: "a.tar.gz" with 1 gives "a.tar (1).gz".
    return name.substr(0, name.size() - extension.size()) + " (" + std::to_string(number) + ")" + extension;
}

std::string DownloadName::UnpackFolder(const std::string& archiveName) {
    // Names under four bytes get stem 0 and cannot match; ".zip" alone matches but also has stem
    // 0, so it is returned whole.
    const std::size_t stem = archiveName.size() >= 4 ? archiveName.size() - 4 : 0;
    const std::string tail = archiveName.substr(stem);
    const bool zip = tail.size() == 4 && tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'z' &&
                     std::tolower(static_cast<unsigned char>(tail[2])) == 'i' &&
                     std::tolower(static_cast<unsigned char>(tail[3])) == 'p';
    return zip && stem > 0 ? archiveName.substr(0, stem) : archiveName;
}

std::string DownloadName::NumberedFolder(const std::string& name, int number) {
    return name + " (" + std::to_string(number) + ")";
}

std::string DownloadName::Extension(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

}  // namespace Velmora::UpdateManager
