#pragma once
// How one request reaches its server: directly, through a proxy, or not at all because the proxy
// setting cannot be used. A plain value (ProxySettings makes it, HttpConnection applies it).

#include <cstdint>
#include <string>

namespace Velmora::UpdateManager {

struct ProxyRoute {
    enum class Kind {
        Direct,    // no proxy applies (none set, set empty, or the host is in no_proxy)
        Proxy,     // through the proxy below
        Unusable,  // a proxy is set but cannot be used (unsupported scheme, malformed): no request
    };
    Kind kind = Kind::Direct;
    std::string variable;  // the variable the setting came from ("https_proxy", ...)
    std::string host;      // proxy host (an IPv6 address without brackets)
    std::uint16_t port = 0;
    std::string user;      // percent-decoded; empty = no proxy authentication
    std::string password;  // percent-decoded; never written to a log
    std::string error;     // Unusable: why, naming the variable, never the password

    // "host:port" ("[addr]:port" for IPv6) for log lines; no credentials.
    std::string Address() const;
};

}  // namespace Velmora::UpdateManager
