#pragma once
// In-process HTTP/HTTPS server for tests, on the system's sockets (OpenSSL for TLS) so every byte it sends
// is under the test's control. Listens on an ephemeral port (127.0.0.1 by default), one thread per
// connection, HTTP/1.1 keep-alive. All public operations are thread-safe; the destructor
// interrupts stalls, trickles and endless bodies and joins every thread (it never hangs).
//
// Typical use:
//   TestServer server;                                   // plain HTTP on 127.0.0.1
//   server.ServeFile("/dl/Setup.exe", body);             // ranges: 206 / 416 handled
//   TestServer::Response r; r.status = 404; server.SetResponse("/missing", r);
//   TestServer::Response cut; cut.body = body; cut.closeAfter = 100; server.SetResponse("/cut", cut);
//   ... client requests server.Url("/dl/Setup.exe") ...
//   server.Requests()[0].Header("Range");  server.ConnectionCount();
//
// Paths match the request target exactly first, then its path without the query.
// Unknown paths answer 404 with an empty body (or go to the default handler).

#include "support/TestSocket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Velmora::TestSupport {

class TestServer {
public:
    struct Options {
        bool https = false;
        std::string certFile;      // PEM server certificate (chain); may be empty with an anonymous cipher list
        std::string keyFile;       // PEM private key
        std::string cipherList;    // TLS 1.2 cipher list for the server; empty = OpenSSL default
        bool tls12Only = false;    // cap at TLS 1.2 (needed when cipherList must take effect)
        std::string bindAddress = "127.0.0.1";  // or an IPv6 address ("::1")
        // Name of a network namespace (as created by `ip netns add`) to listen in; empty = current.
        std::string netns;
        // Host put in Url()/BaseUrl(); empty = bindAddress.
        std::string urlHost;
    };

    // One received request.
    struct Request {
        std::string method;
        std::string target;   // as sent on the request line (still encoded)
        std::string version;
        std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
        int connection = 0;   // 1-based index of the connection that carried it

        // Value of the first header of that name (case-insensitive); "" when absent.
        std::string Header(const std::string& name) const;
        bool HasHeader(const std::string& name) const;
        int HeaderCount(const std::string& name) const;
    };

    // A scripted answer. Defaults: 200, body as given, Content-Length = body size, keep-alive.
    struct Response {
        int status = 200;
        std::string reason;                                       // "" = standard text
        std::vector<std::pair<std::string, std::string>> headers; // extra headers, sent as given
        std::string body;

        // Content-Length value to announce instead of the body size (announce one, send another).
        std::optional<std::int64_t> announcedLength;
        bool noContentLength = false;  // send no Content-Length; the body ends with the close
        bool chunked = false;          // Transfer-Encoding: chunked
        std::size_t chunkSize = 1000;  // for chunked answers

        // Faults while sending the body (counted in body bytes, excluding chunk framing):
        std::optional<std::uint64_t> closeAfter;  // close the connection after N body bytes
        std::optional<std::uint64_t> stallAfter;  // after N body bytes wait stallMs, then close
        int stallMs = 30000;
        bool reset = false;            // cut with a TCP reset (RST) instead of a clean close
        int trickleMs = 0;             // > 0: one byte every trickleMs ms
        bool endless = false;          // send data (repeating body, or 'x') until the peer goes away
        bool keepAlive = true;         // false: "Connection: close" and close after the answer

        static Response WithStatus(int status, std::string body = std::string()) {
            Response r;
            r.status = status;
            r.body = std::move(body);
            return r;
        }
    };

    // Raw access to a connection for fully custom answers.
    class Connection {
    public:
        virtual ~Connection() = default;
        // False when the peer went away or the server is stopping.
        virtual bool Write(const std::string& bytes) = 0;
        // Sleeps up to `ms`, returns early (false) when the server stops.
        virtual bool Sleep(int ms) = 0;
        // Ends the connection after the handler returns (default: keep it alive).
        virtual void CloseAfter() = 0;
    };

    using ResponseHandler = std::function<Response(const Request&)>;
    using RawHandler = std::function<void(const Request&, Connection&)>;

    TestServer();
    explicit TestServer(Options options);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t Port() const { return m_port; }
    // "http://127.0.0.1:PORT" (or https://, urlHost).
    std::string BaseUrl() const;
    // BaseUrl() + path; `path` starts with '/'.
    std::string Url(const std::string& path) const;
    // "127.0.0.1:PORT" (host and port without a scheme; "[::1]:PORT" for IPv6).
    std::string HostPort() const;

    // Serves `body` for GET on `path` with byte ranges: "bytes=N-" / "bytes=N-M" give 206 with
    // Content-Range; an offset at or past the end gives 416 with "Content-Range: bytes */total".
    // `shape` supplies extra headers and faults (its status/body are ignored); with
    // `ignoreRange` the whole body is sent with 200 whatever the Range header says.
    void ServeFile(const std::string& path, std::string body);
    void ServeFile(const std::string& path, std::string body, Response shape, bool ignoreRange = false);
    // Always the same answer for `path`.
    void SetResponse(const std::string& path, Response response);
    // Answers in turn for successive requests on `path`; the last one repeats.
    void SetResponses(const std::string& path, std::vector<Response> responses);
    void SetHandler(const std::string& path, ResponseHandler handler);
    void SetRawHandler(const std::string& path, RawHandler handler);
    void Remove(const std::string& path);
    // Answer for paths without a route of their own (default: 404).
    void SetDefaultHandler(ResponseHandler handler);

    // Every request received so far, in order.
    std::vector<Request> Requests() const;
    std::vector<Request> RequestsFor(const std::string& pathPrefix) const;
    std::size_t RequestCount() const;
    std::optional<Request> LastRequest() const;
    void ClearRequests();
    // TCP connections accepted so far (session reuse shows as one connection for many requests).
    int ConnectionCount() const { return m_connections.load(); }
    // TLS handshakes that failed (the client refused the certificate, no shared cipher, ...).
    int HandshakeFailures() const { return m_handshakeFailures.load(); }
    // Waits until at least `count` requests have arrived (false on timeout).
    bool WaitForRequests(std::size_t count, int timeoutMs) const;

    // Interrupts stalls and closes every open connection (the listener stays).
    void DropConnections();

    // Standard reason phrase for a status.
    static std::string ReasonPhrase(int status);

private:
    struct Route;
    class ConnectionImpl;

    void AcceptLoop();
    void ServeConnection(TestSocket::Handle socket, int index);
    void Answer(ConnectionImpl& conn, const Request& request, bool& keepOpen);
    bool SendResponse(ConnectionImpl& conn, const Request& request, const Response& response);
    bool InterruptibleSleep(int ms);
    void RegisterSocket(TestSocket::Handle socket);
    void UnregisterSocket(TestSocket::Handle socket);

    Options m_options;
    std::uint16_t m_port = 0;
    TestSocket::Handle m_listener = TestSocket::kInvalid;
    TestSocket::WakeChannel m_wake;
    void* m_sslContext = nullptr;  // SSL_CTX*

    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_handshakeFailures{0};
    std::atomic<int> m_dropGeneration{0};

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, std::shared_ptr<Route>> m_routes;
    ResponseHandler m_defaultHandler;
    std::vector<Request> m_requests;
    std::vector<TestSocket::Handle> m_openSockets;

    std::mutex m_threadsMutex;
    std::vector<std::thread> m_workers;
    std::thread m_acceptThread;
};

}  // namespace Velmora::TestSupport
