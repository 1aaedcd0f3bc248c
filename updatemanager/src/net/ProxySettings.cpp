// Proxy choice from the environment: variable precedence, no_proxy matching, proxy URL reading.

#include "net/ProxySettings.h"

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/case_conv.hpp>

#include <cstdlib>
#include <vector>

namespace Velmora::UpdateManager {

namespace {

constexpr std::uint16_t kDefaultProxyPort = 1080;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Refuses signs, blanks and empty text, which std::stoul would otherwise accept or throw on;
// callers run this check before converting.
bool IsDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A port from 1 to 65535 written in decimal.
std::optional<std::uint16_t> ReadPort(const std::string& text) {
    // Five digits at most keep std::stoul far from overflow. Leading zeros count towards the
    // limit: "00080" is port 80, "000080" is refused.
    if (!IsDigits(text) || text.size() > 5) {
        return std::nullopt;
    }
    const unsigned long value = std::stoul(text);
    if (value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::string WithoutBrackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// A host name as compared in no_proxy: lower case, without its one trailing dot.
std::string NormalName(std::string name) {
    // "Example.COM." becomes "example.com". Both sides of a comparison must pass through here, as
    // NameMatches compares bytes.
    boost::algorithm::to_lower(name);
    if (!name.empty() && name.back() == '.') {
        name.pop_back();
    }
    return name;
}

// One no_proxy entry taken apart: the host or address pattern and the port it is limited to.
struct NoProxyEntry {
    std::string pattern;
    std::optional<std::uint16_t> port;
    bool valid = true;
};

// `token` must not be empty because its first character is read unchecked; Bypasses ensures this
// by skipping separators before it cuts a token.
NoProxyEntry SplitEntry(const std::string& token) {
    NoProxyEntry entry;
    std::string portText;
    bool hasPort = false;
    if (token.front() == '[') {
        const auto close = token.find(']');
        if (close == std::string::npos) {
            entry.valid = false;
            return entry;
        }
        // "[::1]:8080" gives the pattern "::1" and the port text "8080".
        entry.pattern = token.substr(1, close - 1);
        const std::string rest = token.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                // "[fd00::]/8": the prefix length follows the bracket.
                entry.pattern += rest;
            } else {
                hasPort = true;
                portText = rest.substr(1);
            }
        }
    } else {
        const auto first = token.find(':');
        // Exactly one ':' separates a port, as in "example.com:443". Two or more mean a bare IPv6
        // address such as "fd00::1", which can carry a port only in brackets.
        if (first != std::string::npos && token.find(':', first + 1) == std::string::npos) {
            entry.pattern = token.substr(0, first);
            hasPort = true;
            portText = token.substr(first + 1);
        } else {
            entry.pattern = token;  // a name, an IPv4 address, or a bare IPv6 address
        }
    }
    if (hasPort) {
        entry.port = ReadPort(portText);
        // A ':' without a usable number, as in "example.com:", invalidates the entry instead of
        // widening it to every port.
        entry.valid = entry.port.has_value();
    }
    return entry;
}

// `address` inside the network `pattern` ("addr" or "addr/bits"); a length of 0 or none means
// the whole address.
bool AddressMatches(const Poco::Net::IPAddress& address, const std::string& pattern) {
    const auto slash = pattern.find('/');
    Poco::Net::IPAddress network;
    // The family check has to come before the byte comparison: IPv4 and IPv6 addresses differ in
    // length, and the loop below indexes both buffers with one bit count.
    if (!Poco::Net::IPAddress::tryParse(pattern.substr(0, slash), network) || network.family() != address.family()) {
        return false;
    }
    const unsigned totalBits = address.length() * 8;
    unsigned bits = totalBits;
    if (slash != std::string::npos) {
        const std::string bitsText = pattern.substr(slash + 1);
        // The order matters: digits and length are checked first, so std::stoul neither throws nor
        // overflows. The upper bound, 32 bits for IPv4 and 128 for IPv6, keeps the loop inside
        // both addresses.
        if (!IsDigits(bitsText) || bitsText.size() > 3 || std::stoul(bitsText) > totalBits) {
            return false;
        }
        bits = static_cast<unsigned>(std::stoul(bitsText));
        if (bits == 0) {
            bits = totalBits;
        }
    }
    const auto* a = static_cast<const unsigned char*>(address.addr());
    const auto* n = static_cast<const unsigned char*>(network.addr());
    for (unsigned i = 0; i < bits; ++i) {
        const unsigned char mask = static_cast<unsigned char>(0x80u >> (i % 8));
        if ((a[i / 8] & mask) != (n[i / 8] & mask)) {
            return false;
        }
    }
    return true;
}

// A name matches itself and every name below it: "example.com" takes "www.example.com" but not
// "badexample.com".
bool NameMatches(const std::string& name, std::string pattern) {
    // Only the pattern is normalised here; `name` must already have gone through NormalName, which
    // Bypasses does once for the whole list.
    pattern = NormalName(pattern);
    if (!pattern.empty() && pattern.front() == '.') {
        pattern.erase(0, 1);
    }
    // An entry of just "." is empty by now and matches no host.
    if (pattern.empty()) {
        return false;
    }
    if (name.size() == pattern.size()) {
        return name == pattern;
    }
    return name.size() > pattern.size() && name.compare(name.size() - pattern.size(), pattern.size(), pattern) == 0 &&
           name[name.size() - pattern.size() - 1] == '.';
}

// Builds a fresh route, so no host or credentials parsed before the failure are carried along.
// `reason` ends up in the error text and must not contain the password.
ProxyRoute Unusable(const std::string& variable, const std::string& reason) {
    ProxyRoute route;
    route.kind = ProxyRoute::Kind::Unusable;
    route.variable = variable;
    route.error = "Proxy setting " + variable + " is not usable: " + reason;
    return route;
}

bool IsHostNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

ProxySettings::ProxySettings(Lookup lookup) : m_lookup(std::move(lookup)) {}

ProxySettings ProxySettings::FromProcessEnvironment() {
    return ProxySettings([](const std::string& name) -> std::optional<std::string> {
        // The text is copied into a std::string at once, because a later change of the environment
        // may invalidate the pointer getenv returned.
        const char* value = std::getenv(name.c_str());
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    });
}

std::optional<std::pair<std::string, std::string>> ProxySettings::FirstSet(
    std::initializer_list<const char*> names) const {
    for (const char* name : names) {
        // Tests whether the variable is set, not whether it has text: an empty https_proxy ends
        // the search here and thereby hides all_proxy.
        if (auto value = m_lookup(name)) {
            return std::make_pair(std::string(name), std::move(*value));
        }
    }
    return std::nullopt;
}

ProxyRoute ProxySettings::RouteFor(bool https, const std::string& host, std::uint16_t port) const {
    // The bypass list is consulted before any proxy value is parsed, so a malformed proxy setting
    // does not block hosts that are reached directly anyway.
    const auto noProxy = FirstSet({"no_proxy", "NO_PROXY"});
    if (noProxy && Bypasses(noProxy->second, host, port)) {
        return {};
    }
    // HTTP_PROXY is left out on purpose: a CGI program finds the client's "Proxy:" header there.
    const auto setting =
        https ? FirstSet({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) : FirstSet({"http_proxy", "all_proxy", "ALL_PROXY"});
    if (!setting || setting->second.empty()) {
        return {};
    }
    return ParseProxy(setting->first, setting->second);
}

bool ProxySettings::Bypasses(const std::string& noProxy, const std::string& host, std::uint16_t port) {
    const std::string bareHost = WithoutBrackets(host);
    if (bareHost.empty()) {
        return false;
    }
    Poco::Net::IPAddress address;
    const bool isAddress = Poco::Net::IPAddress::tryParse(bareHost, address);
    const std::string name = NormalName(bareHost);

    std::size_t at = 0;
    while (at < noProxy.size()) {
        if (IsBlank(noProxy[at]) || noProxy[at] == ',') {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < noProxy.size() && !IsBlank(noProxy[end]) && noProxy[end] != ',') {
            ++end;
        }
        const std::string token = noProxy.substr(at, end - at);
        at = end;
        // Only a lone "*" is a wildcard; in "*.example.com" the star is compared as an ordinary
        // character.
        if (token == "*") {
            return true;
        }
        const NoProxyEntry entry = SplitEntry(token);
        // An unreadable entry or one for another port is passed over, and the rest of the list
        // still counts.
        if (!entry.valid || (entry.port && *entry.port != port)) {
            continue;
        }
        if (isAddress ? AddressMatches(address, entry.pattern) : NameMatches(name, entry.pattern)) {
            return true;
        }
    }
    return false;
}

ProxyRoute ProxySettings::ParseProxy(const std::string& variable, const std::string& value) {
    std::string rest = value;
    // Without "://" the whole value is taken as the address, so "proxy:3128" is not mistaken for a
    // scheme named "proxy".
    const auto schemeEnd = rest.find("://");
    if (schemeEnd != std::string::npos) {
        std::string scheme = rest.substr(0, schemeEnd);
        if (scheme.empty() || scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") !=
                                  std::string::npos) {
            return Unusable(variable, "the value is not a proxy URL");
        }
        boost::algorithm::to_lower(scheme);
        if (scheme != "http") {
            return Unusable(variable, "the scheme \"" + scheme + "\" is not supported (only http:// proxies are)");
        }
        rest.erase(0, schemeEnd + 3);
    }
    // A path after the address ("http://proxy:3128/") says nothing about the proxy. Error texts
    // never quote the value: a password with an unescaped '/' or '@' would land in them.
    std::string authority = rest.substr(0, rest.find_first_of("/?#"));

    ProxyRoute route;
    route.kind = ProxyRoute::Kind::Proxy;
    route.variable = variable;
    // The last '@' ends the credentials, so an unescaped one in the password survives:
    // "user:p@ss@proxy:3128" splits into "user:p@ss" and "proxy:3128".
    const auto at = authority.rfind('@');
    if (at != std::string::npos) {
        const std::string userInfo = authority.substr(0, at);
        authority.erase(0, at + 1);
        const auto colon = userInfo.find(':');
        try {
            // Decoding follows the split at the first ':', so an escaped colon stays part of the
            // user name: "a%3Ab:c" gives user "a:b" and password "c".
            Poco::URI::decode(userInfo.substr(0, colon), route.user);
            if (colon != std::string::npos) {
                Poco::URI::decode(userInfo.substr(colon + 1), route.password);
            }
        } catch (const Poco::Exception&) {
            return Unusable(variable, "the user name or password has a bad percent escape");
        }
    }

    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        Poco::Net::IPAddress address;
        if (close == std::string::npos ||
            !Poco::Net::IPAddress::tryParse(authority.substr(1, close - 1), address) ||
            address.family() != Poco::Net::IPAddress::IPv6) {
            return Unusable(variable, "the bracketed host is not an IPv6 address");
        }
        route.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') {
                return Unusable(variable, "unexpected text after the host");
            }
            hasPort = true;
            portText = after.substr(1);
        }
    } else {
        // An IPv6 address without brackets does not get through: "fd00::1" splits into host "fd00"
        // and port text ":1", which ReadPort refuses, and "::1" leaves no host.
        const auto colon = authority.find(':');
        route.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            hasPort = true;
            portText = authority.substr(colon + 1);
        }
        if (route.host.empty()) {
            return Unusable(variable, "no host");
        }
        for (const char c : route.host) {
            if (!IsHostNameCharacter(c)) {
                return Unusable(variable, "the host is not a host name or address");
            }
        }
    }
    route.port = kDefaultProxyPort;
    // A bare trailing colon, as in "proxy:", keeps the default port, whereas "proxy:0" is
    // Unusable.
    if (hasPort && !portText.empty()) {
        const auto port = ReadPort(portText);
        if (!port) {
            return Unusable(variable, "the port is not a number from 1 to 65535");
        }
        route.port = *port;
    }
    return route;
}

}  // namespace Velmora::UpdateManager
