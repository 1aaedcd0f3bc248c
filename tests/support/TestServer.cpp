// In-process HTTP/HTTPS test server on the system's sockets (support/TestSocket) and OpenSSL.

#include "support/TestServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace Velmora::TestSupport {

namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter too: std::tolower is undefined for the negative values a plain char can hold.
bool EqualsNoCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips blanks in front, and blanks, CR and LF at the end. That removes the CR which std::getline
// leaves on a CRLF line: " close\r" becomes "close".
std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// ERR_get_error takes the oldest entry off the calling thread's error queue, so a second call
// gives the next error and not the same text again.
std::string LastOpenSslError() {
    char text[256] = {0};
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    return text;
}

// Parses "bytes=N-" or "bytes=N-M"; false for anything else.
bool ParseRange(const std::string& value, std::uint64_t& first, std::optional<std::uint64_t>& last) {
    const std::string v = Trim(value);
    if (v.rfind("bytes=", 0) != 0) {
        return false;
    }
    const std::string bounds = v.substr(6);
    const auto dash = bounds.find('-');
    // A leading dash (the form that asks for the last N bytes) and a list of ranges are refused;
    // Answer then sends the whole file.
    if (dash == std::string::npos || dash == 0 || bounds.find(',') != std::string::npos) {
        return false;
    }
    // std::stoull throws on overflow and on text that does not start with a number; both count as
    // no range. For "bytes=100-" the tail is empty, so first is 100 and last stays unset, which
    // means up to the end of the file.
    try {
        first = std::stoull(bounds.substr(0, dash));
        const std::string tail = bounds.substr(dash + 1);
        if (!tail.empty()) {
            last = std::stoull(tail);
        }
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string TestServer::Request::Header(const std::string& name) const {
    // The first match wins when a header is repeated. A missing header and one with an empty value
    // both give an empty string; HasHeader tells them apart.
    for (const auto& [key, value] : headers) {
        if (EqualsNoCase(key, name)) {
            return value;
        }
    }
    return {};
}

bool TestServer::Request::HasHeader(const std::string& name) const { return HeaderCount(name) > 0; }

int TestServer::Request::HeaderCount(const std::string& name) const {
    return static_cast<int>(std::count_if(headers.begin(), headers.end(),
                                          [&](const auto& h) { return EqualsNoCase(h.first, name); }));
}

// What one path answers. The kind selects the fields in use: File reads fileBody, shape and
// ignoreRange, Scripted reads responses and next, Handler and Raw call their function. The setters
// put a new Route into the map instead of changing the old one, so a worker still holding the old
// one through its shared_ptr can finish with it.
struct TestServer::Route {
    enum class Kind { File, Scripted, Handler, Raw } kind = Kind::Scripted;
    std::string fileBody;
    Response shape;
    bool ignoreRange = false;
    std::vector<Response> responses;
    // Index of the next scripted response. It changes while the route is in the map, so Answer
    // touches it only under m_mutex.
    std::size_t next = 0;
    ResponseHandler handler;
    RawHandler raw;
};

// One accepted connection as handlers see it, with or without TLS. It frees the SSL object but not
// the socket, which ServeConnection closes after this object is gone.
class TestServer::ConnectionImpl : public TestServer::Connection {
public:
    ConnectionImpl(TestServer& server, TestSocket::Handle socket, SSL* ssl)
        : m_server(server), m_socket(socket), m_ssl(ssl) {}
    ~ConnectionImpl() override {
        if (m_ssl != nullptr) {
            SSL_free(m_ssl);
        }
    }

    // Sends all the bytes, going on after a partial write: if 4 of 10 went out, the next round
    // starts at offset 4 with 6 left. False means that the server is stopping or the write failed;
    // some of the bytes may be out by then.
    bool Write(const std::string& bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            if (m_server.m_stopping.load()) {
                return false;
            }
            long n;
            if (m_ssl != nullptr) {
                n = SSL_write(m_ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
            } else {
                n = TestSocket::Send(m_socket, bytes.data() + done, bytes.size() - done);
            }
            if (n <= 0) {
                // Only an interrupted plain send is tried again; over TLS a result of zero or less
                // ends the write.
                if (m_ssl == nullptr && n < 0 && TestSocket::Interrupted()) {
                    continue;
                }
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool Sleep(int ms) override { return m_server.InterruptibleSleep(ms); }
    // For raw handlers: Answer reads the flag when the handler returns and then ends the
    // connection.
    void CloseAfter() override { m_close = true; }
    bool CloseRequested() const { return m_close; }
    // SendResponse sets this flag; ServeConnection reads it after its request loop to choose how
    // the socket is closed.
    void RequestReset() { m_reset = true; }
    bool ResetRequested() const { return m_reset; }

    // Reads more bytes into `buffer`; false on close, error or stop.
    bool ReadMore(std::string& buffer) {
        while (!m_server.m_stopping.load()) {
            // OpenSSL may hold decrypted bytes from an earlier record. The socket need not become
            // readable for those, so waiting on it first could stall although data is there.
            if (m_ssl == nullptr || SSL_pending(m_ssl) == 0) {
                const auto ready = TestSocket::WaitReadable(m_socket, m_server.m_wake, 200);
                if (ready == TestSocket::Ready::Failed || ready == TestSocket::Ready::Woken) {
                    return false;
                }
                // A timeout is no error: the loop goes round to look at m_stopping again.
                if (ready == TestSocket::Ready::TimedOut) {
                    continue;
                }
            }
            char chunk[4096];
            long n;
            if (m_ssl != nullptr) {
                n = SSL_read(m_ssl, chunk, sizeof(chunk));
            } else {
                n = TestSocket::Receive(m_socket, chunk, sizeof(chunk));
            }
            if (n <= 0) {
                return false;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    }

    // Sends the TLS close_notify, by which a client tells a finished stream from a cut one. Plain
    // connections have no such message.
    void Shutdown() {
        if (m_ssl != nullptr) {
            SSL_shutdown(m_ssl);
        }
    }

private:
    TestServer& m_server;
    TestSocket::Handle m_socket;
    SSL* m_ssl;
    bool m_close = false;
    bool m_reset = false;
};

// ---------------------------------------------------------------------------------------------

TestServer::TestServer() : TestServer(Options{}) {}

// Sets up the parts in the order they need each other: TLS context, listener, accept thread. The
// thread comes last because it starts using the listener and the context at once. A failed step
// throws std::runtime_error with the reason.
TestServer::TestServer(Options options) : m_options(std::move(options)) {
    TestSocket::Prepare();
    if (m_options.https) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr) {
            throw std::runtime_error("TestServer: SSL_CTX_new failed");
        }
        m_sslContext = ctx;
        if (!m_options.certFile.empty() &&
            SSL_CTX_use_certificate_chain_file(ctx, m_options.certFile.c_str()) != 1) {
            throw std::runtime_error("TestServer: cannot load certificate " + m_options.certFile + ": " +
                                     LastOpenSslError());
        }
        if (!m_options.keyFile.empty() &&
            SSL_CTX_use_PrivateKey_file(ctx, m_options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("TestServer: cannot load key " + m_options.keyFile + ": " +
                                     LastOpenSslError());
        }
        // This list governs TLS 1.2 and older; TLS 1.3 suites are set by another OpenSSL call. A
        // test that depends on the list should therefore set tls12Only as well.
        if (!m_options.cipherList.empty() && SSL_CTX_set_cipher_list(ctx, m_options.cipherList.c_str()) != 1) {
            throw std::runtime_error("TestServer: bad cipher list " + m_options.cipherList);
        }
        if (m_options.tls12Only) {
            SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        }
    }

    std::string error;
    if (m_options.netns.empty()) {
        m_listener = TestSocket::Open(m_options.bindAddress, true, m_port, error);
    } else {
        // A socket belongs to the namespace it was created in: create it on a helper thread that
        // entered the namespace, then use it from anywhere.
        std::thread helper([&] {
            if (TestSocket::EnterNetworkNamespace(m_options.netns, error)) {
                m_listener = TestSocket::Open(m_options.bindAddress, true, m_port, error);
            }
        });
        // The helper writes m_listener, m_port and error by reference, so it must be finished
        // before they are read below.
        helper.join();
    }
    if (m_listener == TestSocket::kInvalid) {
        // The destructor does not run for an object whose constructor throws, so the context has
        // to be freed here.
        if (m_sslContext != nullptr) {
            SSL_CTX_free(static_cast<SSL_CTX*>(m_sslContext));
        }
        throw std::runtime_error("TestServer: " + error);
    }
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

// Stops the threads before freeing what they use. The flag is set first, then sockets are shut
// down and both m_changed and m_wake are signalled, so that blocked reads, sleeps and waits
// return. Taking m_mutex between the flag and notify_all also keeps a sleeper from missing the
// wake-up between its check and its wait.
TestServer::~TestServer() {
    m_stopping.store(true);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (TestSocket::Handle socket : m_openSockets) {
            TestSocket::ShutdownBoth(socket);
        }
    }
    m_changed.notify_all();
    m_wake.Raise();
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    // The accept thread has ended, so no worker can be added after this swap. The listener and the
    // TLS context go last, when no thread uses them.
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        workers.swap(m_workers);
    }
    for (auto& t : workers) {
        if (t.joinable()) {
            t.join();
        }
    }
    TestSocket::Close(m_listener);
    if (m_sslContext != nullptr) {
        SSL_CTX_free(static_cast<SSL_CTX*>(m_sslContext));
    }
}

std::string TestServer::BaseUrl() const {
    return std::string(m_options.https ? "https://" : "http://") + HostPort();
}

std::string TestServer::Url(const std::string& path) const { return BaseUrl() + path; }

std::string TestServer::HostPort() const {
    // An IPv6 address needs brackets to keep its colons apart from the port: "::1" with port 8080
    // gives "[::1]:8080".
    const std::string host = m_options.urlHost.empty() ? m_options.bindAddress : m_options.urlHost;
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(m_port);
}

void TestServer::ServeFile(const std::string& path, std::string body) {
    ServeFile(path, std::move(body), Response(), false);
}

// The shape supplies the extra headers and the delivery settings (chunking, stalls, early close);
// Answer replaces its status and body. With ignoreRange the file is sent whole even when a range
// is asked for, and Accept-Ranges is left out.
void TestServer::ServeFile(const std::string& path, std::string body, Response shape, bool ignoreRange) {
    auto route = std::make_shared<Route>();
    route->kind = Route::Kind::File;
    route->fileBody = std::move(body);
    route->shape = std::move(shape);
    route->ignoreRange = ignoreRange;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[path] = route;
}

void TestServer::SetResponse(const std::string& path, Response response) {
    SetResponses(path, {std::move(response)});
}

// Requests get the responses in order, and the last one repeats. Setting a path again starts its
// new list from the beginning. An empty list answers with a default Response.
void TestServer::SetResponses(const std::string& path, std::vector<Response> responses) {
    auto route = std::make_shared<Route>();
    route->kind = Route::Kind::Scripted;
    route->responses = std::move(responses);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[path] = route;
}

void TestServer::SetHandler(const std::string& path, ResponseHandler handler) {
    auto route = std::make_shared<Route>();
    route->kind = Route::Kind::Handler;
    route->handler = std::move(handler);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[path] = route;
}

void TestServer::SetRawHandler(const std::string& path, RawHandler handler) {
    auto route = std::make_shared<Route>();
    route->kind = Route::Kind::Raw;
    route->raw = std::move(handler);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes[path] = route;
}

// Used for targets without a route. An empty handler brings back the plain 404.
void TestServer::SetDefaultHandler(ResponseHandler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_defaultHandler = std::move(handler);
}

// A request that already looked up the route still finishes with it, as it holds its own
// shared_ptr.
void TestServer::Remove(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_routes.erase(path);
}

// Returns a copy because workers keep appending to the list.
std::vector<TestServer::Request> TestServer::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// A plain prefix test on the target, query included: "/a" matches "/a?x=1" and also "/abc".
std::vector<TestServer::Request> TestServer::RequestsFor(const std::string& pathPrefix) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Request> out;
    for (const auto& r : m_requests) {
        if (r.target.rfind(pathPrefix, 0) == 0) {
            out.push_back(r);
        }
    }
    return out;
}

std::size_t TestServer::RequestCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

std::optional<TestServer::Request> TestServer::LastRequest() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_requests.empty()) {
        return std::nullopt;
    }
    return m_requests.back();
}

void TestServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

// Counts all recorded requests since the last ClearRequests, not just those that arrive during the
// wait. It returns at once if there are enough already, and false if the timeout passes first.
bool TestServer::WaitForRequests(std::size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= count; });
}

// Cuts the current connections while the listener goes on accepting. The sockets are only shut
// down here; each worker notices, then unregisters and closes its own. The raised generation wakes
// workers that are in InterruptibleSleep and not in a read or write.
void TestServer::DropConnections() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_dropGeneration;
        for (TestSocket::Handle socket : m_openSockets) {
            TestSocket::ShutdownBoth(socket);
        }
    }
    m_changed.notify_all();
}

std::string TestServer::ReasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // Still gives the status line some text; a test can set response.reason to choose its own.
        default: return "Status";
    }
}

// True if the full time passed, false if the server is stopping or DropConnections ran meanwhile.
// Comparing with the generation at entry means that an earlier drop does not cut this sleep short.
// It locks m_mutex, so the caller must not hold it.
bool TestServer::InterruptibleSleep(int ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const int generation = m_dropGeneration.load();
    return !m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        return m_stopping.load() || m_dropGeneration.load() != generation;
    });
}

void TestServer::RegisterSocket(TestSocket::Handle socket) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openSockets.push_back(socket);
}

void TestServer::UnregisterSocket(TestSocket::Handle socket) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openSockets.erase(std::remove(m_openSockets.begin(), m_openSockets.end(), socket), m_openSockets.end());
}

// Gives each accepted connection its own worker thread. Finished threads stay in m_workers until
// the destructor joins them.
void TestServer::AcceptLoop() {
    while (!m_stopping.load()) {
        if (TestSocket::WaitReadable(m_listener, m_wake, 500) != TestSocket::Ready::Readable ||
            m_stopping.load()) {
            continue;
        }
        const TestSocket::Handle socket = TestSocket::Accept(m_listener);
        if (socket == TestSocket::kInvalid) {
            continue;
        }
        const int index = ++m_connections;
        // Registered before the worker starts; otherwise a quick worker could unregister the
        // socket first and leave a stale handle in the list.
        RegisterSocket(socket);
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        m_workers.emplace_back([this, socket, index] { ServeConnection(socket, index); });
    }
}

// Runs one connection from the TLS handshake to the close: read a request head, skip its body,
// record it, answer it, and repeat while the connection may stay open. The buffer outlives each
// round because one read can bring in part of the next request.
void TestServer::ServeConnection(TestSocket::Handle socket, int index) {
    SSL* ssl = nullptr;
    if (m_sslContext != nullptr) {
        ssl = SSL_new(static_cast<SSL_CTX*>(m_sslContext));
        // OpenSSL takes a Windows SOCKET as an int too.
        SSL_set_fd(ssl, static_cast<int>(socket));
        // A refused handshake is counted but records no request, so tests can tell a TLS failure
        // from an HTTP one.
        if (SSL_accept(ssl) != 1) {
            ++m_handshakeFailures;
            SSL_free(ssl);
            UnregisterSocket(socket);
            TestSocket::Close(socket);
            return;
        }
    }
    {
        // The inner scope destroys conn, and with it the SSL object, before the socket is closed
        // below.
        ConnectionImpl conn(*this, socket, ssl);
        std::string buffer;
        bool keepOpen = true;
        while (keepOpen && !m_stopping.load()) {
            std::size_t end;
            // ReadMore returns true only after adding at least one byte, which is what makes
            // looking at buffer[0] valid.
            while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                // Not HTTP (for example a TLS hello on a plain server): hang up at once.
                if (!conn.ReadMore(buffer) || !std::isalpha(static_cast<unsigned char>(buffer[0]))) {
                    keepOpen = false;
                    break;
                }
            }
            if (!keepOpen) {
                break;
            }
            Request request;
            request.connection = index;
            std::istringstream head(buffer.substr(0, end));
            // Removes the head and its 4-byte terminator; what follows is the body or the next
            // request.
            buffer.erase(0, end + 4);
            std::string line;
            std::getline(head, line);
            std::istringstream requestLine(Trim(line));
            requestLine >> request.method >> request.target >> request.version;
            while (std::getline(head, line)) {
                const auto colon = line.find(':');
                if (colon != std::string::npos) {
                    request.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
                }
            }
            // Requests carry no body in this system; skip one if announced.
            const std::string bodyLength = request.Header("Content-Length");
            if (!bodyLength.empty()) {
                const std::size_t need = std::stoul(bodyLength);
                // With a length of 10 and 4 bytes buffered, this reads until 10 are there, and
                // only those 10 are erased. If the client closes early, what did arrive is dropped
                // and the request is still recorded.
                while (buffer.size() < need && conn.ReadMore(buffer)) {
                }
                buffer.erase(0, std::min(need, buffer.size()));
            }
            {
                // Recorded before it is answered, so a handler finds its own request in the list
                // and WaitForRequests need not wait for a slow response.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(request);
            }
            m_changed.notify_all();
            Answer(conn, request, keepOpen);
            // The client's wish to close counts even if the response allowed another request.
            if (EqualsNoCase(request.Header("Connection"), "close")) {
                keepOpen = false;
            }
        }
        // A reset skips the TLS close_notify too, so the client sees an abrupt end and not an
        // orderly one.
        if (conn.ResetRequested()) {
            TestSocket::SetAbortiveClose(socket);
        } else {
            conn.Shutdown();
        }
    }
    // Unregister before closing: the system may reuse a closed handle, and DropConnections would
    // then shut down a stranger's socket.
    UnregisterSocket(socket);
    TestSocket::Close(socket);
}

// Chooses the response for a request and sends it. The route lookup and the scripted step run
// under m_mutex, but route handlers and sending do not: a handler may call Requests(), and sending
// can use InterruptibleSleep, which takes the same lock. On return keepOpen tells whether the
// connection can take another request.
void TestServer::Answer(ConnectionImpl& conn, const Request& request, bool& keepOpen) {
    std::shared_ptr<Route> route;
    Response response;
    ResponseHandler fallback;
    {
        fallback = m_defaultHandler;
        std::lock_guard<std::mutex> lock(m_mutex);
        // The full target is tried first, then the part before the question mark. A route for
        // "/a?x=1" thus wins over "/a", which serves the other queries.
        auto it = m_routes.find(request.target);
        if (it == m_routes.end()) {
            it = m_routes.find(request.target.substr(0, request.target.find('?')));
        }
        if (it != m_routes.end()) {
            route = it->second;
            if (route->kind == Route::Kind::Scripted && !route->responses.empty()) {
                // The index stops at the last entry: with two responses, requests get the first,
                // the second, the second again.
                response = route->responses[std::min(route->next, route->responses.size() - 1)];
                ++route->next;
            }
        }
    }
    if (!route && fallback) {
        response = fallback(request);
    } else if (!route) {
        response.status = 404;
    } else if (route->kind == Route::Kind::Raw) {
        // A raw handler writes its own bytes, status line included, so SendResponse is skipped.
        route->raw(request, conn);
        keepOpen = !conn.CloseRequested();
        return;
    } else if (route->kind == Route::Kind::Handler) {
        response = route->handler(request);
    } else if (route->kind == Route::Kind::File) {
        // A copy, so that the headers added below do not pile up in the route from request to
        // request.
        response = route->shape;
        const std::string& body = route->fileBody;
        const std::uint64_t total = body.size();
        std::uint64_t first = 0;
        std::optional<std::uint64_t> last;
        const std::string range = request.Header("Range");
        if (!route->ignoreRange && !range.empty() && ParseRange(range, first, last)) {
            // This also catches every range on an empty file, where total - 1 below would wrap
            // around.
            if (first >= total) {
                response.status = 416;
                response.body.clear();
                response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
            } else {
                // Both ends are inclusive and the end is held to the last byte. On a 10-byte file
                // "bytes=2-5" sends 4 bytes as "bytes 2-5/10", while "bytes=8-" and "bytes=8-99"
                // both send the 2 bytes of "bytes 8-9/10".
                const std::uint64_t end = std::min<std::uint64_t>(last.value_or(total - 1), total - 1);
                response.status = 206;
                response.body = body.substr(first, end - first + 1);
                response.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                                   std::to_string(end) + "/" +
                                                                   std::to_string(total));
            }
        } else {
            response.status = 200;
            response.body = body;
        }
        if (!route->ignoreRange) {
            response.headers.emplace_back("Accept-Ranges", "bytes");
        }
    }
    // SendResponse stands left of the && so that it runs whatever keepOpen holds.
    keepOpen = SendResponse(conn, request, response) && keepOpen;
}

// Writes the head and then the body, with whatever misbehaviour the response asks for. The result
// says whether the connection may be reused; false covers failed writes as well as intended cuts.
bool TestServer::SendResponse(ConnectionImpl& conn, const Request& request, const Response& response) {
    std::ostringstream head;
    head << "HTTP/1.1 " << response.status << ' '
         << (response.reason.empty() ? ReasonPhrase(response.status) : response.reason) << "\r\n";
    // One framing at most is announced: chunked wins over announcedLength, which wins over the
    // real size.
    if (response.chunked) {
        head << "Transfer-Encoding: chunked\r\n";
    } else if (response.announcedLength) {
        head << "Content-Length: " << *response.announcedLength << "\r\n";
    } else if (!response.noContentLength && !response.endless) {
        head << "Content-Length: " << response.body.size() << "\r\n";
    }
    // With neither chunks nor a length, only the close can mark the end of the body, so keepAlive
    // is overruled.
    const bool bodyEndsWithClose = !response.chunked && (response.noContentLength || response.endless) &&
                                   !response.announcedLength;
    const bool keepAlive = response.keepAlive && !bodyEndsWithClose;
    if (!keepAlive) {
        head << "Connection: close\r\n";
    }
    for (const auto& [name, value] : response.headers) {
        head << name << ": " << value << "\r\n";
    }
    head << "\r\n";
    if (!conn.Write(head.str())) {
        return false;
    }
    // HEAD gets the same headers, length included, but no body.
    if (request.method == "HEAD") {
        return keepAlive;
    }

    const std::string filler = response.body.empty() ? std::string(8192, 'x') : response.body;
    auto sendPiece = [&](const char* data, std::size_t size) {
        // A chunk of size zero would end a chunked body early, so nothing is written for an empty
        // piece.
        if (size == 0) {
            return true;
        }
        if (response.chunked) {
            std::ostringstream chunk;
            chunk << std::hex << size << "\r\n";
            return conn.Write(chunk.str()) && conn.Write(std::string(data, size)) && conn.Write("\r\n");
        }
        return conn.Write(std::string(data, size));
    };

    // The earlier of the two cut points becomes the limit. With closeAfter 100 and stallAfter 40
    // the body stops at 40 bytes.
    std::optional<std::uint64_t> limit;
    if (response.closeAfter) {
        limit = response.closeAfter;
    }
    if (response.stallAfter && (!limit || *response.stallAfter < *limit)) {
        limit = response.stallAfter;
    }

    std::uint64_t sent = 0;
    const std::string& source = response.endless ? filler : response.body;
    std::size_t pos = 0;
    while (!m_stopping.load()) {
        if (limit && sent >= *limit) {
            break;
        }
        if (pos >= source.size()) {
            if (!response.endless) {
                break;
            }
            // An endless body starts over at the beginning of its source.
            pos = 0;
        }
        // Trickling sends single bytes, each followed by the sleep below; in chunked mode each
        // byte is a chunk of its own.
        std::size_t piece = response.trickleMs > 0 ? 1 : std::min<std::size_t>(source.size() - pos, response.chunked ? response.chunkSize : 65536);
        if (limit) {
            // Shortens the last piece so that exactly the limit is sent. The check at the top of
            // the loop keeps the difference above zero.
            piece = static_cast<std::size_t>(std::min<std::uint64_t>(piece, *limit - sent));
        }
        if (!sendPiece(source.data() + pos, piece)) {
            return false;
        }
        pos += piece;
        sent += piece;
        if (response.trickleMs > 0 && !InterruptibleSleep(response.trickleMs)) {
            return false;
        }
    }
    if (limit && sent >= *limit) {
        // The stall happens only if its own point was reached: closeAfter 40 with stallAfter 100
        // closes at 40 without a pause. After a stall the connection is closed too; the rest of
        // the body is never sent.
        if (response.stallAfter && sent >= *response.stallAfter) {
            InterruptibleSleep(response.stallMs);
        }
        if (response.reset) {
            conn.RequestReset();
        }
        return false;  // close the connection: the body is cut short
    }
    if (response.endless || m_stopping.load()) {
        return false;
    }
    if (!response.chunked && response.announcedLength && *response.announcedLength > static_cast<std::int64_t>(sent)) {
        return false;  // fewer bytes than announced: close so the client sees the end
    }
    // The zero-size chunk ends the body. The cut-short paths above return before it, so their
    // clients see an incomplete transfer.
    if (response.chunked && !conn.Write("0\r\n\r\n")) {
        return false;
    }
    return keepAlive;
}

}  // namespace Velmora::TestSupport
