#include "net/ProxyRoute.h"

namespace Velmora::UpdateManager {

std::string ProxyRoute::Address() const {
    const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return shownHost + ":" + std::to_string(port);
}

}  // namespace Velmora::UpdateManager
