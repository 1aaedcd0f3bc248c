#include "net/RedirectPolicy.h"

#include <Poco/Exception.h>

#include "net/UrlHost.h"

namespace Velmora::UpdateManager {

bool RedirectPolicy::IsRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectPolicy::Hop RedirectPolicy::NextHop(const Poco::URI& from, const std::string& location, int hopsSoFar) {
    Hop hop{from, location, {}};
    try {
        // A reference that starts with "//" keeps only the scheme; Poco would take it as a path.
        hop.target.resolve(location.compare(0, 2, "//") == 0 ? from.getScheme() + ":" + location : location);
        hop.shown = hop.target.toString();
    } catch (const Poco::SyntaxException&) {
        hop.refusal = "unreadable location";
        return hop;
    }
    const std::string& scheme = hop.target.getScheme();
    if (hopsSoFar >= kMaxRedirects) {
        hop.refusal = "more than " + std::to_string(kMaxRedirects) + " redirects";
    } else if (scheme != "http" && scheme != "https") {
        hop.refusal = "not an http or https target";
    } else if (from.getScheme() == "https" && scheme == "http") {
        hop.refusal = "from https to http";
    } else if (!UrlHost::IsValid(hop.target.getHost())) {
        // The parser resolves a Location whose host holds a line break or a blank; such a host
        // would reach a proxy's request line as it stands.
        hop.refusal = "bad host";
    }
    return hop;
}

}  // namespace Velmora::UpdateManager
