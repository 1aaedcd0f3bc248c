// Which hosts a URL may name (RFC 3986 characters only) and how a host is written where host and
// port are joined (IPv6 in brackets).

#include <gtest/gtest.h>

#include <string>

#include "net/UrlHost.h"

using Velmora::UpdateManager::UrlHost;

TEST(UrlHost, OnlyRfc3986HostCharactersAreValid) {
    struct Case {
        std::string host;  // as the URI parser gives it
        bool valid;
    };
    const Case cases[] = {
        {"resources.example.com", true},
        {"127.0.0.1", true},
        {"my-host_1.example~x", true},
        {"a!$&'()*+,;=b", true},
        {"ex%41mple", true},
        {"::1", true},
        {"fe80::1%25eth0", true},
        {"::ffff:127.0.0.1", true},
        {"", false},
        {"evil\r\nX-Injected: 1", false},
        {"ev il", false},
        {"a]b", false},
        {"a[b]", false},
        {"tab\there", false},
        {std::string("nul\0x", 5), false},
        {"ex%4", false},
        {"ex%zz", false},
        {"caf\xc3\xa9.example", false},
        {"a/b", false},
        {"::1 ", false},
        {"not:an:address", false},
        {"fe80::1%25", false},
        {"fe80::1%25e th", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UrlHost::IsValid(c.host), c.valid) << "\"" << c.host << "\"";
    }
}

TEST(UrlHost, Ipv6LiteralsAreBracketedWhereHostAndPortAreJoined) {
    EXPECT_EQ(UrlHost::Authority("::1", 8443), "[::1]:8443");
    EXPECT_EQ(UrlHost::Authority("fe80::1%25eth0", 443), "[fe80::1%25eth0]:443");
    EXPECT_EQ(UrlHost::Authority("example.com", 443), "example.com:443");
    EXPECT_EQ(UrlHost::Bracketed("10.0.0.1"), "10.0.0.1");
}
