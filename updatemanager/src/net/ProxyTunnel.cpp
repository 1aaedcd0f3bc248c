/*
 * Connects to the proxy, asks it with CONNECT for a tunnel to the target, and hands the connected
 * socket to the caller once the proxy agrees. Credentials go along only for basic authentication.
 * Poco exceptions from connecting, sending or receiving pass through to the caller.
 */
#include "net/ProxyTunnel.h"

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>

#include "net/UrlHost.h"

namespace Velmora::UpdateManager {

Poco::Net::StreamSocket OpenProxyTunnel(const std::string& host, std::uint16_t port,
                                        const Poco::Net::HTTPClientSession::ProxyConfig& proxy,
                                        const Poco::Timespan& timeout) {
    // The library's own tunnel writes an IPv6 target without brackets, which no proxy can read.
    Poco::Net::HTTPClientSession proxySession(proxy.host, proxy.port, Poco::Net::HTTPClientSession::ProxyConfig());
    proxySession.setTimeout(timeout);
    proxySession.setKeepAlive(true);
    const std::string target = UrlHost::Authority(host, port);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_CONNECT, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("Host", target);
    request.set("Proxy-Connection", "keep-alive");
    if (proxy.authMethod == Poco::Net::HTTPClientSession::PROXY_AUTH_HTTP_BASIC) {
        Poco::Net::HTTPBasicCredentials(proxy.username, proxy.password).proxyAuthenticate(request);
    }
    proxySession.sendRequest(request);
    Poco::Net::HTTPResponse response;
    proxySession.receiveResponse(response);
    // Any status other than 200 ends the attempt, including 407 when the proxy wants credentials;
    // the exception carries the proxy's reason phrase.
    if (response.getStatus() != Poco::Net::HTTPResponse::HTTP_OK) {
        throw Poco::Net::HTTPException("Cannot establish proxy connection", response.getReason());
    }
    // Detaching takes the connection out of the local session, whose destruction on return would
    // otherwise close the tunnel.
    return proxySession.detachSocket();
}

}  // namespace Velmora::UpdateManager
