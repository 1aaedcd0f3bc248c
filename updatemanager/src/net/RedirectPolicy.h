#pragma once
// Which redirects the HTTP client follows and where they lead: at most kMaxRedirects hops, only
// to http or https with a host of RFC 3986 characters (UrlHost), never from https down to http;
// a Location is resolved against the URL it came from (relative, absolute, or "//host/..."
// keeping the scheme). Credentials in the link's user information stay with relative hops (the
// same server); an absolute Location carries only what it names itself. Pure functions, any
// thread.

#include <Poco/URI.h>

#include <string>

namespace Velmora::UpdateManager {

class RedirectPolicy {
public:
    static constexpr int kMaxRedirects = 5;

    // Where a redirect leads, or why it is not followed.
    struct Hop {
        Poco::URI target;     // the resolved Location (meaningful when `refusal` is empty)
        std::string shown;    // the Location as resolved, or as received when it could not be
        std::string refusal;  // empty when the hop is followed
    };

    // 301, 302, 303, 307 and 308.
    static bool IsRedirect(int status);
    // The hop from `from` to `location` after `hopsSoFar` earlier redirects.
    static Hop NextHop(const Poco::URI& from, const std::string& location, int hopsSoFar);
};

}  // namespace Velmora::UpdateManager
