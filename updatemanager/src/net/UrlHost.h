#pragma once
// The host of a URL the updater requests, checked and written back: only the characters RFC 3986
// allows in a host (a name of letters, digits, "-._~", sub-delimiters and %-escapes, an IPv4
// address, or an IPv6 literal that stood in brackets), so that no text from a server or the
// command line carries a line break, a blank or a stray bracket into a request line; and an IPv6
// literal written in brackets wherever host and port are joined (absolute-form requests and
// CONNECT lines through a proxy). Pure functions, any thread.

#include <cstdint>
#include <string>

namespace Velmora::UpdateManager {

class UrlHost {
public:
    // `host` as the URI parser gives it (an IPv6 literal without its brackets, an optional zone
    // after "%25"). False for an empty host.
    static bool IsValid(const std::string& host);
    // "[addr]" for an IPv6 literal, the host unchanged otherwise.
    static std::string Bracketed(const std::string& host);
    // Bracketed(host) + ":" + port, the authority form of a CONNECT request.
    static std::string Authority(const std::string& host, std::uint16_t port);
};

}  // namespace Velmora::UpdateManager
