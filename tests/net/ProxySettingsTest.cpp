// Proxy choice from the environment as tables: which variable applies to which scheme, how a
// proxy value reads, and which hosts no_proxy sends direct.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "net/ProxySettings.h"

using Velmora::UpdateManager::ProxyRoute;
using Velmora::UpdateManager::ProxySettings;
using Kind = ProxyRoute::Kind;

namespace {

using Environment = std::map<std::string, std::string>;

ProxySettings With(Environment environment) {
    return ProxySettings([environment](const std::string& name) -> std::optional<std::string> {
        const auto it = environment.find(name);
        return it != environment.end() ? std::optional<std::string>(it->second) : std::nullopt;
    });
}

const char* Name(Kind kind) {
    switch (kind) {
        case Kind::Direct: return "Direct";
        case Kind::Proxy: return "Proxy";
        case Kind::Unusable: return "Unusable";
    }
    return "?";
}

}  // namespace

TEST(ProxySettingsTest, VariableForEachScheme) {
    struct Case {
        const char* what;
        Environment environment;
        bool https;
        Kind kind;
        std::string variable;  // for Proxy: where it came from
        std::string address;   // for Proxy: host:port
    };
    const Case cases[] = {
        {"nothing set", {}, false, Kind::Direct, "", ""},
        {"http_proxy for http", {{"http_proxy", "p1:3128"}}, false, Kind::Proxy, "http_proxy", "p1:3128"},
        {"http_proxy is not for https", {{"http_proxy", "p1:3128"}}, true, Kind::Direct, "", ""},
        {"HTTP_PROXY is ignored", {{"HTTP_PROXY", "p1:3128"}}, false, Kind::Direct, "", ""},
        {"HTTP_PROXY ignored, all_proxy used", {{"HTTP_PROXY", "p1:1"}, {"all_proxy", "p2:2"}}, false, Kind::Proxy,
         "all_proxy", "p2:2"},
        {"https_proxy for https", {{"https_proxy", "p3:8080"}}, true, Kind::Proxy, "https_proxy", "p3:8080"},
        {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "p4:8080"}}, true, Kind::Proxy, "HTTPS_PROXY", "p4:8080"},
        {"https_proxy wins over HTTPS_PROXY", {{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:2"}}, true, Kind::Proxy,
         "https_proxy", "low:1"},
        {"https_proxy is not for http", {{"https_proxy", "p3:8080"}}, false, Kind::Direct, "", ""},
        {"all_proxy as fallback for http", {{"all_proxy", "a:1"}}, false, Kind::Proxy, "all_proxy", "a:1"},
        {"ALL_PROXY as fallback for https", {{"ALL_PROXY", "A:2"}}, true, Kind::Proxy, "ALL_PROXY", "A:2"},
        {"all_proxy wins over ALL_PROXY", {{"all_proxy", "a:1"}, {"ALL_PROXY", "A:2"}}, true, Kind::Proxy, "all_proxy",
         "a:1"},
        {"scheme variable wins over all_proxy", {{"https_proxy", "s:1"}, {"all_proxy", "a:2"}}, true, Kind::Proxy,
         "https_proxy", "s:1"},
        {"empty http_proxy means direct, no fallback", {{"http_proxy", ""}, {"all_proxy", "a:1"}}, false, Kind::Direct,
         "", ""},
        {"empty https_proxy hides HTTPS_PROXY", {{"https_proxy", ""}, {"HTTPS_PROXY", "up:2"}}, true, Kind::Direct, "",
         ""},
    };
    for (const auto& c : cases) {
        const ProxyRoute route = With(c.environment).RouteFor(c.https, "updates.example.com", c.https ? 443 : 80);
        EXPECT_EQ(route.kind, c.kind) << c.what << ": got " << Name(route.kind);
        if (c.kind == Kind::Proxy) {
            EXPECT_EQ(route.variable, c.variable) << c.what;
            EXPECT_EQ(route.Address(), c.address) << c.what;
        }
    }
}

TEST(ProxySettingsTest, ProxyValuesAreRead) {
    struct Case {
        std::string value;
        std::string host;
        std::uint16_t port;
        std::string user;
        std::string password;
    };
    const Case cases[] = {
        {"proxy.example:3128", "proxy.example", 3128, "", ""},
        {"http://proxy.example:3128", "proxy.example", 3128, "", ""},
        {"HTTP://Proxy.Example:3128/", "Proxy.Example", 3128, "", ""},  // scheme in any case, path ignored
        {"proxy.example", "proxy.example", 1080, "", ""},                // the usual default port
        {"http://proxy.example", "proxy.example", 1080, "", ""},
        {"http://proxy.example:/", "proxy.example", 1080, "", ""},
        {"10.0.0.1:8080", "10.0.0.1", 8080, "", ""},
        {"http://[::1]:3128", "::1", 3128, "", ""},
        {"[fd00::2]", "fd00::2", 1080, "", ""},
        {"http://user:secret@proxy.example:3128", "proxy.example", 3128, "user", "secret"},
        {"user:secret@proxy.example:3128", "proxy.example", 3128, "user", "secret"},
        {"http://us%40er:p%3Ass%2Fw@proxy.example:1", "proxy.example", 1, "us@er", "p:ss/w"},
        {"http://user@proxy.example:3128", "proxy.example", 3128, "user", ""},
        {"http://user:pa:ss@proxy.example:3128", "proxy.example", 3128, "user", "pa:ss"},
        {"http://proxy_1.example:65535", "proxy_1.example", 65535, "", ""},
    };
    for (const auto& c : cases) {
        const ProxyRoute route = ProxySettings::ParseProxy("http_proxy", c.value);
        ASSERT_EQ(route.kind, Kind::Proxy) << c.value << ": " << route.error;
        EXPECT_EQ(route.host, c.host) << c.value;
        EXPECT_EQ(route.port, c.port) << c.value;
        EXPECT_EQ(route.user, c.user) << c.value;
        EXPECT_EQ(route.password, c.password) << c.value;
        EXPECT_EQ(route.variable, "http_proxy");
    }
    EXPECT_EQ(ProxySettings::ParseProxy("http_proxy", "http://[::1]:3128").Address(), "[::1]:3128");
}

TEST(ProxySettingsTest, UnusableValuesNameTheVariableButNoPassword) {
    struct Case {
        std::string value;
        std::string reason;  // part of the error text
    };
    const Case cases[] = {
        {"socks5://user:secret@proxy.example:1080", "\"socks5\" is not supported"},
        {"socks5h://proxy.example:1080", "\"socks5h\" is not supported"},
        {"socks4://proxy.example", "\"socks4\" is not supported"},
        {"https://user:secret@proxy.example:443", "\"https\" is not supported"},
        {"ftp://proxy.example", "\"ftp\" is not supported"},
        {"http://", "no host"},
        {"http://user:secret@:3128", "no host"},
        {"http://user:secret@proxy.example:99999", "port"},
        {"http://user:secret@proxy.example:0", "port"},
        {"proxy.example:http", "port"},
        {"http://user:secret@proxy.example:3128:1", "port"},
        {"http://user:se/cret@proxy.example:3128", "port"},  // an unescaped '/' ends the address
        {"http://pro xy.example:3128", "not a host name"},
        {"http://[::1:3128", "IPv6"},
        {"http://[proxy.example]:3128", "IPv6"},
        {"http://[::1]x", "after the host"},
        {"http://user:secr%zzet@proxy.example", "percent"},
        {"user:secret://proxy", "not a proxy URL"},
    };
    for (const auto& c : cases) {
        const ProxyRoute route = ProxySettings::ParseProxy("https_proxy", c.value);
        EXPECT_EQ(route.kind, Kind::Unusable) << c.value;
        EXPECT_NE(route.error.find("Proxy setting https_proxy is not usable: "), std::string::npos) << route.error;
        EXPECT_NE(route.error.find(c.reason), std::string::npos) << c.value << " -> " << route.error;
        EXPECT_EQ(route.error.find("secret"), std::string::npos) << route.error;
        EXPECT_EQ(route.error.find("cret"), std::string::npos) << route.error;
    }
    // Through the environment the same: the request is not made directly instead.
    const ProxyRoute route = With({{"https_proxy", "socks5://proxy.example"}}).RouteFor(true, "a.example", 443);
    EXPECT_EQ(route.kind, Kind::Unusable);
    EXPECT_EQ(route.variable, "https_proxy");
}

TEST(ProxySettingsTest, NoProxyEntries) {
    struct Case {
        std::string noProxy;
        std::string host;
        std::uint16_t port;
        bool bypassed;
    };
    const Case cases[] = {
        // names: the host itself and the hosts below it, any letter case, dots at either end ignored
        {"example.com", "example.com", 80, true},
        {"example.com", "www.example.com", 80, true},
        {"example.com", "a.b.example.com", 443, true},
        {"example.com", "badexample.com", 80, false},
        {"example.com", "example.com.evil.test", 80, false},
        {"www.example.com", "example.com", 80, false},
        {".example.com", "example.com", 80, true},
        {".example.com", "www.example.com", 80, true},
        {"EXAMPLE.Com", "www.example.COM", 80, true},
        {"example.com.", "example.com", 80, true},
        {"example.com", "example.com.", 80, true},
        {"com", "example.com", 80, true},
        {".", "example.com", 80, false},
        {"*.example.com", "www.example.com", 80, false},  // no globbing: a leading dot does that
        // lists: commas and/or blanks between entries, empty entries skipped
        {"a.test,b.test,example.com", "example.com", 80, true},
        {"a.test, b.test ,  example.com", "www.example.com", 80, true},
        {"a.test b.test\texample.com", "example.com", 80, true},
        {" , ,,example.com,, ", "example.com", 80, true},
        {"a.test, b.test", "example.com", 80, false},
        {"", "example.com", 80, false},
        // "*" alone or as an entry: everything
        {"*", "example.com", 80, true},
        {"*", "127.0.0.1", 80, true},
        {"a.test, *", "example.com", 80, true},
        // nothing is bypassed unless listed, localhost included; names are never resolved
        {"example.com", "localhost", 80, false},
        {"example.com", "127.0.0.1", 80, false},
        {"localhost", "localhost", 80, true},
        {"localhost", "127.0.0.1", 80, false},
        {"127.0.0.1", "localhost", 80, false},
        {"127.0.0.1", "127.0.0.1", 80, true},
        {"127.0.0.1", "127.0.0.10", 80, false},
        {"127.0.0.1", "example.com", 80, false},
        // networks
        {"10.0.0.0/8", "10.1.2.3", 80, true},
        {"10.0.0.0/8", "11.1.2.3", 80, false},
        {"192.168.1.0/24", "192.168.1.77", 80, true},
        {"192.168.1.0/24", "192.168.2.77", 80, false},
        {"10.0.0.0/33", "10.0.0.0", 80, false},
        // IPv6: bare or in brackets, in the list and in the host
        {"::1", "::1", 80, true},
        {"::1", "[::1]", 80, true},
        {"[::1]", "::1", 80, true},
        {"0:0:0::1", "::1", 80, true},
        {"::1", "::2", 80, false},
        {"::1", "127.0.0.1", 80, false},
        {"fd00::/8", "fd12:3456::5", 80, true},
        {"[fd00::]/8", "fd12:3456::5", 80, true},
        {"fd00::/8", "fe80::1", 80, false},
        // ports: an entry with a port applies to that port only
        {"example.com:8080", "example.com", 8080, true},
        {"example.com:8080", "example.com", 80, false},
        {"example.com:8080", "www.example.com", 8080, true},
        {"127.0.0.1:8080", "127.0.0.1", 8080, true},
        {"127.0.0.1:8080", "127.0.0.1", 8081, false},
        {"[::1]:8080", "::1", 8080, true},
        {"[::1]:8080", "::1", 80, false},
        {"example.com:http", "example.com", 80, false},
        {"example.com:", "example.com", 80, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProxySettings::Bypasses(c.noProxy, c.host, c.port), c.bypassed)
            << "no_proxy=\"" << c.noProxy << "\" host " << c.host << " port " << c.port;
    }
}

TEST(ProxySettingsTest, NoProxyVariables) {
    struct Case {
        const char* what;
        Environment environment;
        Kind kind;
    };
    const Case cases[] = {
        {"no_proxy sends the host direct", {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}}, Kind::Direct},
        {"NO_PROXY when no_proxy is unset", {{"http_proxy", "p:1"}, {"NO_PROXY", "example.com"}}, Kind::Direct},
        {"no_proxy wins over NO_PROXY", {{"http_proxy", "p:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "*"}},
         Kind::Proxy},
        {"an empty no_proxy hides NO_PROXY", {{"http_proxy", "p:1"}, {"no_proxy", ""}, {"NO_PROXY", "*"}}, Kind::Proxy},
        {"a bypassed host never reads the proxy value", {{"http_proxy", "socks5://p:1"}, {"no_proxy", "*"}},
         Kind::Direct},
        {"another host still goes through it", {{"http_proxy", "p:1"}, {"no_proxy", "example.org"}}, Kind::Proxy},
    };
    for (const auto& c : cases) {
        const ProxyRoute route = With(c.environment).RouteFor(false, "www.example.com", 80);
        EXPECT_EQ(route.kind, c.kind) << c.what << ": got " << Name(route.kind);
    }
}
