// Request URL of the resources server.

#include "net/ResourcesUrl.h"

#include <boost/algorithm/string/join.hpp>

namespace Velmora::UpdateManager {

std::string BuildResourcesUrl(const std::string& server, const std::string& type, const std::vector<std::string>& ids,
                              const std::string& platform, const std::string& which) {
    // "http://host/" names the same server as "http://host": the path starts with one slash.
    std::string base = server;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/api/resources/" + type + "/" + boost::algorithm::join(ids, ";") + "/" + platform + "/" + which;
}

}  // namespace Velmora::UpdateManager
