#pragma once
// Which proxy a request goes through, read from the environment variables that command-line
// tools on Linux use (http_proxy, https_proxy, all_proxy, no_proxy and their upper-case forms).
// Pure: the variables come through a lookup function, so any thread may use an object it owns.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "net/ProxyRoute.h"

namespace Velmora::UpdateManager {

class ProxySettings {
public:
    // Value of an environment variable; nullopt when it is not set (set but empty is "").
    using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

    explicit ProxySettings(Lookup lookup);
    // Settings of this process's environment, read at each RouteFor.
    static ProxySettings FromProcessEnvironment();

    // The route of a request to `host` (a name or an IP address, IPv6 with or without brackets)
    // and `port` over http (`https` false) or https.
    //  - http:// uses http_proxy (the upper-case form is ignored: CGI servers set it from a
    //    request header); https:// uses https_proxy, else HTTPS_PROXY; both fall back to
    //    all_proxy, else ALL_PROXY. Where both cases are set the lower-case one wins, and the
    //    first one set decides even when it is empty (empty = direct).
    //  - no_proxy (else NO_PROXY) lists hosts reached directly, separated by commas and/or
    //    blanks: a name matches itself and its subdomains (a leading or trailing dot is
    //    ignored, letter case too), an IP address matches itself or, with /bits, its network
    //    ("10.0.0.0/8", "fd00::/8"; IPv6 bare or in brackets), ":port" limits an entry to that
    //    port, and "*" matches every host. Nothing else is bypassed: not even localhost.
    //  - A proxy is "host:port", "http://host:port" or either with "user:password@"; the port
    //    defaults to 1080. Other schemes (socks*, https) and malformed values are Unusable.
    ProxyRoute RouteFor(bool https, const std::string& host, std::uint16_t port) const;

    // True when `no_proxy` (a list as above) sends `host`:`port` direct.
    static bool Bypasses(const std::string& noProxy, const std::string& host, std::uint16_t port);
    // Reads one proxy value taken from `variable`; Kind is Proxy, or Unusable with the reason.
    static ProxyRoute ParseProxy(const std::string& variable, const std::string& value);

private:
    // First of `names` that is set, with its name; nullopt when none is.
    std::optional<std::pair<std::string, std::string>> FirstSet(std::initializer_list<const char*> names) const;

    Lookup m_lookup;
};

}  // namespace Velmora::UpdateManager
