/*
 * Joins the proxy's host and port through the shared authority formatter.
 */
#include "net/ProxyRoute.h"

#include "net/UrlHost.h"

namespace Velmora::UpdateManager {

std::string ProxyRoute::Address() const {
    return UrlHost::Authority(host, port);
}

}  // namespace Velmora::UpdateManager
