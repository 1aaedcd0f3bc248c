/*
 * Decides whether a host may go into a request line and joins it with a port. A colon is the
 * switch throughout: IsValid sends a host with one to the IPv6 check and others to the name check,
 * and Bracketed adds brackets on the same sign. Bracketed and Authority do not validate, so
 * IsValid has to come first.
 */
#include "net/UrlHost.h"

#include <Poco/Net/IPAddress.h>

#include <cctype>
#include <cstring>

namespace Velmora::UpdateManager {
namespace {

// strchr also finds the terminating zero of its list, so '\0' passes here; IsRegisteredName tests
// for it first.
bool IsUnreserved(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::strchr("-._~", c) != nullptr;
}

bool IsSubDelimiter(char c) { return std::strchr("!$&'()*+,;=", c) != nullptr; }

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// reg-name and IPv4address: unreserved characters, sub-delimiters and complete %-escapes.
bool IsRegisteredName(const std::string& host) {
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '%') {
            // Both digits must lie inside the text: in "a%4" the '%' is at 1, and 1 + 2 reaches
            // the size 3, so the host is refused.
            if (i + 2 >= host.size() || !IsHexDigit(host[i + 1]) || !IsHexDigit(host[i + 2])) return false;
            i += 2;
        } else if (c == '\0' || (!IsUnreserved(c) && !IsSubDelimiter(c))) {
            return false;
        }
    }
    return true;
}

// An IPv6 address, optionally with a zone ("fe80::1%25eth0", RFC 6874) of unreserved characters.
bool IsIpv6Literal(const std::string& host) {
    const auto zone = host.find("%25");
    const std::string address = host.substr(0, zone);
    if (zone != std::string::npos) {
        const std::string id = host.substr(zone + 3);
        if (id.empty()) return false;
        for (const char c : id) {
            if (!IsUnreserved(c)) return false;
        }
    }
    // Without "%25" the whole host is the address, so "fe80::1%eth0" is refused at its '%' before
    // the parser sees it.
    for (const char c : address) {
        if (!IsHexDigit(c) && c != ':' && c != '.') return false;
    }
    Poco::Net::IPAddress parsed;
    return Poco::Net::IPAddress::tryParse(address, parsed) && parsed.family() == Poco::Net::IPAddress::IPv6;
}

}  // namespace

bool UrlHost::IsValid(const std::string& host) {
    if (host.empty()) return false;
    // The parser leaves a ':' in the host only from between brackets.
    return host.find(':') != std::string::npos ? IsIpv6Literal(host) : IsRegisteredName(host);
}

std::string UrlHost::Bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string UrlHost::Authority(const std::string& host, std::uint16_t port) {
    return Bracketed(host) + ":" + std::to_string(port);
}

}  // namespace Velmora::UpdateManager
