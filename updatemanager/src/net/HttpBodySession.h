#pragma once
// A client session (plain or TLS) that lets the connection read a response body straight from
// it: first what the session buffered with the headers, then large reads from the socket, instead
// of going through the library's small-buffered body stream. Through a proxy it writes an IPv6
// host in brackets, in the absolute-form request and in the CONNECT line of a TLS tunnel. Same
// thread and ownership rules as the session it extends.

#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>

#include <ios>
#include <string>
#include <type_traits>

#include "net/ProxyTunnel.h"
#include "net/UrlHost.h"
#include "platform/SocketHandle.h"

namespace Velmora::UpdateManager {

// Where an HttpBodyReader takes its bytes from. ReadBody blocks until at least one byte has
// arrived (the socket's receive timeout applies); 0 means the peer closed; network errors throw.
class BodySource {
public:
    virtual ~BodySource() = default;
    virtual int ReadBody(char* buffer, std::streamsize size) = 0;
    // A plain socket whose next bytes are the body's next bytes (nothing of them buffered above
    // it), which may then be read by the system directly; kNoSocket otherwise.
    virtual Platform::SocketHandle SpliceableSocket() { return Platform::kNoSocket; }
};

template <class Session>
class HttpBodySession final : public Session, public BodySource {
public:
    using Session::Session;
    // A TLS session, with the context its tunnel through a proxy uses too.
    HttpBodySession(const std::string& host, Poco::UInt16 port, Poco::Net::Context::Ptr context)
        : Session(host, port, context), m_context(context) {}

    int ReadBody(char* buffer, std::streamsize size) override { return this->read(buffer, size); }

    Platform::SocketHandle SpliceableSocket() override {
        // TLS bytes are records to decrypt, never the body itself.
        if constexpr (std::is_base_of_v<Poco::Net::HTTPSClientSession, Session>) {
            return Platform::kNoSocket;
        } else {
            if (this->buffered() != 0 || !this->connected()) return Platform::kNoSocket;
            return static_cast<Platform::SocketHandle>(this->socket().impl()->sockfd());
        }
    }

protected:
    // "http://host:port" before the path of a request to a proxy.
    std::string proxyRequestPrefix() const override {
        std::string prefix = Session::proxyRequestPrefix();
        const std::string& host = this->getHost();
        const std::string written = "http://" + host;
        if (host != UrlHost::Bracketed(host) && prefix.compare(0, written.size(), written) == 0) {
            prefix = "http://" + UrlHost::Bracketed(host) + prefix.substr(written.size());
        }
        return prefix;
    }

    void connect(const Poco::Net::SocketAddress& address) override {
        if constexpr (std::is_base_of_v<Poco::Net::HTTPSClientSession, Session>) {
            if (!this->getProxyHost().empty() && !this->bypassProxy()) {
                // The tunnel is ours; TLS inside it checks the certificate against the host.
                const Poco::Net::StreamSocket tunnel =
                    OpenProxyTunnel(this->getHost(), this->getPort(), this->getProxyConfig(), this->getTimeout());
                this->attachSocket(
                    Poco::Net::SecureStreamSocket::attach(tunnel, this->getHost(), m_context, this->sslSession()));
                return;
            }
        }
        Session::connect(address);
    }

private:
    Poco::Net::Context::Ptr m_context;
};

}  // namespace Velmora::UpdateManager
