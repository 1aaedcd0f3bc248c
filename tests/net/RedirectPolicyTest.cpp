// The redirect rules on their own: which statuses redirect, where a Location leads from a given
// URL, which hops are refused, and whose credentials travel. The client's own tests show it
// acting on them against a real server.

#include <gtest/gtest.h>

#include <string>

#include "net/RedirectPolicy.h"

using namespace Velmora::UpdateManager;

TEST(RedirectPolicyTest, RedirectStatuses) {
    for (int status : {301, 302, 303, 307, 308}) {
        EXPECT_TRUE(RedirectPolicy::IsRedirect(status)) << status;
    }
    for (int status : {200, 206, 300, 304, 305, 306, 404, 416}) {
        EXPECT_FALSE(RedirectPolicy::IsRedirect(status)) << status;
    }
}

TEST(RedirectPolicyTest, WhereAHopLeadsAndWhichAreRefused) {
    struct Case {
        const char* from;
        const char* location;
        int hopsSoFar;
        const char* target;   // the URL followed, when not refused
        const char* refusal;  // empty when followed
    };
    const Case cases[] = {
        {"http://h/dl/a.exe", "/cdn/b.exe", 0, "http://h/cdn/b.exe", ""},
        {"http://h/dl/a.exe", "b.exe?t=1", 0, "http://h/dl/b.exe?t=1", ""},
        {"https://h/a", "//cdn.example:8443/b", 0, "https://cdn.example:8443/b", ""},
        {"http://h/a", "https://other/b", 4, "https://other/b", ""},
        {"http://h/a", "/b", 5, "", "more than 5 redirects"},
        {"https://h/a", "http://h/b", 0, "", "from https to http"},
        {"https://h/a", "//h/b", 0, "https://h/b", ""},
        {"http://h/a", "ftp://h/b", 0, "", "not an http or https target"},
        {"http://h/a", "file:///etc/passwd", 0, "", "not an http or https target"},
        {"http://h/a", "http://[::1", 0, "", "unreadable location"},
        // A host with a line break, a blank or a stray bracket never reaches a request line.
        {"http://h/a", "http://evil\r\nX-Injected-Line\r\n/b", 0, "", "bad host"},
        {"http://h/a", "http://ev il/b", 0, "", "bad host"},
        {"http://h/a", "http://a]b/c", 0, "", "bad host"},
        {"http://h/a", "http://[::1]:8080/b", 0, "http://[::1]:8080/b", ""},
        // Credentials stay with the server they were given for.
        {"http://u:p@h/a", "/b", 0, "http://u:p@h/b", ""},
        {"http://u:p@h/a", "http://other/b", 0, "http://other/b", ""},
        {"http://u:p@h/a", "//other/b", 0, "http://other/b", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.location);
        const RedirectPolicy::Hop hop = RedirectPolicy::NextHop(Poco::URI(c.from), c.location, c.hopsSoFar);
        EXPECT_EQ(hop.refusal, c.refusal);
        if (*c.refusal == '\0') {
            EXPECT_EQ(hop.target.toString(), c.target);
        }
    }
}
