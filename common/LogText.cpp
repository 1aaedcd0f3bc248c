#include "common/LogText.h"

#include <cstring>
#include <vector>

namespace Velmora {

namespace {

// Removes ":password" from the user information of the authority that starts at `start` and
// ends before the first of `ends` (or at the end of `text`).
void HidePasswordInAuthority(std::string& text, std::size_t start, const char* ends) {
    const auto found = text.find_first_of(ends, start);
    const std::size_t end = found == std::string::npos ? text.size() : found;
    const auto at = text.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start || at >= end) return;
    const auto colon = text.find(':', start);
    if (colon == std::string::npos || colon > at) return;
    text.erase(colon, at - colon);
}

// Characters that never stand raw inside a URL, so they end the URL a free text holds.
bool EndsUrlInText(char c) {
    return std::strchr(" \t\r\n\"<>`{}|^", c) != nullptr && c != '\0';
}

// One word of a free text (no blank, no quote) with the password of every URL in it removed.
std::string HidePasswordsInWord(std::string word) {
    // The authority of a URL ends at its path, query or fragment; "\/" is JSON's escaped '/'.
    static const char* const kAuthorityEnds = "/\\?#";
    // Every "scheme://" starts an authority (a URL may carry another in its query); a word
    // without one may be a URL without a scheme ("user:pw@host/x").
    std::vector<std::size_t> authorities;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word.compare(i, 3, "://") == 0) {
            authorities.push_back(i + 3);
        } else if (word.compare(i, 5, ":\\/\\/") == 0) {
            authorities.push_back(i + 5);
        }
    }
    if (authorities.empty()) authorities.push_back(0);
    // From the last one back, so that a removal never moves an authority still to do.
    for (auto it = authorities.rbegin(); it != authorities.rend(); ++it) {
        HidePasswordInAuthority(word, *it, kAuthorityEnds);
    }
    return word;
}

}  // namespace

std::string UrlForLog(const std::string& url) {
    std::string shown = url;
    const auto schemeEnd = shown.find("://");
    HidePasswordInAuthority(shown, schemeEnd == std::string::npos ? 0 : schemeEnd + 3, "/?#");
    return shown;
}

std::string TextForLogHidingPasswords(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (EndsUrlInText(text[i])) {
            shown += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && !EndsUrlInText(text[end])) ++end;
        shown += HidePasswordsInWord(text.substr(i, end - i));
        i = end;
    }
    return shown;
}

std::string QuotedPath(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"' || c == '&') quoted += '&';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace Velmora
