#include "common/LogText.h"

namespace Velmora {

std::string UrlForLog(const std::string& url) {
    const auto schemeEnd = url.find("://");
    const std::size_t authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const auto authorityEnd = url.find_first_of("/?#", authorityStart);
    const std::string authority = url.substr(authorityStart, authorityEnd == std::string::npos
                                                                 ? std::string::npos
                                                                 : authorityEnd - authorityStart);
    const auto at = authority.rfind('@');
    if (at == std::string::npos) return url;
    const auto colon = authority.find(':');
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, authorityStart) + authority.substr(0, colon) + authority.substr(at) +
           (authorityEnd == std::string::npos ? std::string() : url.substr(authorityEnd));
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
