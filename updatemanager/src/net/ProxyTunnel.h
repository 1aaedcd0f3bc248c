#pragma once
// The CONNECT request that opens an HTTPS tunnel through an HTTP proxy, written with the target
// in authority form ("host:port", an IPv6 literal in brackets) and, when the proxy wants them,
// Basic credentials for the proxy only. Blocks the calling thread for the exchange with the
// proxy; thread-safe (no shared state). Throws Poco::Net::HTTPException when the proxy answers
// anything but 200, and the library's network exceptions when it cannot be reached.

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <string>

namespace Velmora::UpdateManager {

// The connected socket to the proxy, through which bytes now reach `host`:`port`.
Poco::Net::StreamSocket OpenProxyTunnel(const std::string& host, std::uint16_t port,
                                        const Poco::Net::HTTPClientSession::ProxyConfig& proxy,
                                        const Poco::Timespan& timeout);

}  // namespace Velmora::UpdateManager
