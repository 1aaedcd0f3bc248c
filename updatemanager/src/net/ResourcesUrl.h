#pragma once
// The resources server request URL for one group of products of one type:
// server (without its trailing slashes) + "/api/resources/" + type + "/" + ids joined with ';' +
// "/" + platform + "/" + which.
// The pieces are put together as they are; the connection encodes the request target.

#include <string>
#include <vector>

namespace Velmora::UpdateManager {

std::string BuildResourcesUrl(const std::string& server, const std::string& type, const std::vector<std::string>& ids,
                              const std::string& platform, const std::string& which);

}  // namespace Velmora::UpdateManager
