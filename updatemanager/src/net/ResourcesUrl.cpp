// Request URL of the resources server.

#include "net/ResourcesUrl.h"

#include <boost/algorithm/string/join.hpp>

namespace Velmora::UpdateManager {

std::string BuildResourcesUrl(const std::string& server, const std::string& type, const std::vector<std::string>& ids,
                              const std::string& platform, const std::string& which) {
    return server + "/api/resources/" + type + "/" + boost::algorithm::join(ids, ";") + "/" + platform + "/" + which;
}

}  // namespace Velmora::UpdateManager
