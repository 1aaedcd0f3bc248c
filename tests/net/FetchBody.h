#pragma once
// One GET through an HttpConnection with its body read to the end, for the network tests.

#include <sstream>
#include <string>

#include "net/HttpConnection.h"

namespace Velmora::TestSupport {

// Opens `url` and reads the body while the answer is accepted; the body read ("" when not).
inline std::string Fetch(Velmora::UpdateManager::HttpConnection& connection, const std::string& url,
                         const Velmora::UpdateManager::HttpConnection::Headers& headers = {}) {
    connection.Open(url, headers);
    std::ostringstream body;
    while (connection.GetSucceeded() && connection.HasMoreData()) {
        connection.ReadChunk(body);
    }
    return body.str();
}

}  // namespace Velmora::TestSupport
