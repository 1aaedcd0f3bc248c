// HTTP/HTTPS GET with redirects, resume offsets, body reads in chunks and the resources query.

#include "net/HttpConnection.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <sstream>
#include <vector>

#include "common/JsonReader.h"
#include "common/Log.h"
#include "common/LogText.h"
#include "common/TerminalText.h"
#include "net/HttpHeaderParsing.h"
#include "net/ProxySettings.h"
#include "net/SSLContextInitializer.h"
#include "net/UrlHost.h"
#include "platform/SocketDeadline.h"

namespace Velmora::UpdateManager {

namespace {

constexpr const char* kChannel = "web";

bool IsAcceptedStatus(int status) {
    return status == 200 || status == 201 || status == 202 || status == 206;
}

// Percent-encodes `text` once. Besides the bytes that may never appear raw in a request target,
// ';' and ',' are encoded too, so a list of ids reaches the server as one path segment.
std::string EncodeTarget(const std::string& text, bool keepEscapesAndQuestionMarks) {
    static const std::string kReserved = "<>{}|^\\\"`#;,";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        bool encode = byte <= 0x20 || byte >= 0x7F || kReserved.find(c) != std::string::npos;
        if (!keepEscapesAndQuestionMarks && (c == '%' || c == '?')) {
            encode = true;
        }
        if (encode) {
            char hex[4];
            std::snprintf(hex, sizeof(hex), "%%%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

// Path (decoded in the URI) encoded once; the query, kept as received, only has the bytes
// escaped that cannot travel raw, so its existing escapes stay single.
std::string RequestTarget(const Poco::URI& uri) {
    std::string target = EncodeTarget(uri.getPath(), false);
    if (!uri.getRawQuery().empty()) {
        target += "?" + EncodeTarget(uri.getRawQuery(), true);
    }
    return target.empty() ? "/" : target;
}

// Extension of the last path segment taken as a file name: from its last '.', or empty.
std::string ExtensionFromUri(const Poco::URI& uri) {
    std::vector<std::string> segments;
    uri.getPathSegments(segments);
    if (segments.empty()) {
        return {};
    }
    std::string name = segments.back();
    const auto backslash = name.find_last_of('\\');
    if (backslash != std::string::npos) {
        name = name.substr(backslash + 1);
    }
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || name == "." || name == "..") {
        return {};
    }
    return name.substr(dot);
}

// " (proxy host:port)" for error lines when `session` goes through a proxy, else "".
std::string ProxyNote(const Poco::Net::HTTPClientSession& session) {
    if (session.getProxyHost().empty()) {
        return {};
    }
    ProxyRoute proxy;
    proxy.host = session.getProxyHost();
    proxy.port = session.getProxyPort();
    return " (proxy " + proxy.Address() + ")";
}

// Answers a proxy gives of its own to a plain request it will not pass on: authentication
// wanted, or no usable answer from the server behind it. They mean the server was not reached.
bool IsProxyRefusal(int status) { return status == 407 || status == 502 || status == 504; }

// The part of the whole resource present in the output; 0 while the whole is unknown (no length
// announced, empty resource), so no caller ever sees an infinite or NaN progress.
double Fraction(std::int64_t position, std::int64_t offset, std::int64_t contentLength) {
    const std::int64_t whole = offset + contentLength;
    return contentLength >= 0 && whole > 0 ? static_cast<double>(position) / static_cast<double>(whole) : 0.0;
}

// Bytes of a body we do not hand out (a redirect's page) read and dropped to keep the connection,
// and the time spent on it; a longer or slower body drops the connection instead.
constexpr std::int64_t kMaxDiscardedBody = 64 * 1024;
constexpr std::chrono::milliseconds kMaxDiscardTime{1000};

}  // namespace

// A placeholder session: the first Open makes the real one (with its proxy, if any).
HttpConnection::HttpConnection() : m_session(new HttpBodySession<Poco::Net::HTTPClientSession>("", 0)) {
    m_bodySource = dynamic_cast<BodySource*>(m_session.get());
}

HttpConnection::~HttpConnection() { m_extension.clear(); }

Poco::Net::HTTPClientSession* HttpConnection::CreateSession(bool https, const std::string& host, std::uint16_t port) {
    // Every session, a redirect's included, takes its proxy from the environment here.
    const ProxyRoute proxy = ProxySettings::FromProcessEnvironment().RouteFor(https, host, port);
    if (proxy.kind == ProxyRoute::Kind::Unusable) {
        throw Poco::InvalidArgumentException(proxy.error);
    }
    Poco::Net::HTTPClientSession* session;
    if (https) {
        session = new HttpBodySession<Poco::Net::HTTPSClientSession>(host, port,
                                                                     Poco::Velmora::ClientContextForHost(host));
    } else {
        session = new HttpBodySession<Poco::Net::HTTPClientSession>(host, port);
    }
    const Poco::Timespan timeout(kSocketTimeoutSeconds, 0);
    session->setTimeout(timeout, timeout, timeout);
    // A body read to its end leaves the connection for the next request (redirect hops, the
    // groups of one resources pass); any other end closes it.
    session->setKeepAlive(true);
    if (proxy.kind == ProxyRoute::Kind::Proxy) {
        // Plain requests go to the proxy in absolute form; HTTPS opens a CONNECT tunnel and
        // checks the certificate against `host`, never the proxy.
        Poco::Net::HTTPClientSession::ProxyConfig config;
        config.host = proxy.host;
        config.port = proxy.port;
        config.username = proxy.user;
        config.password = proxy.password;
        // Without a user no Proxy-Authorization at all (Basic with empty credentials reads as a
        // wrong password to the proxy).
        config.authMethod = proxy.user.empty() ? Poco::Net::HTTPClientSession::PROXY_AUTH_NONE
                                               : Poco::Net::HTTPClientSession::PROXY_AUTH_HTTP_BASIC;
        session->setProxyConfig(config);
        VELMORA_LOG(kChannel, LogDebug, "Proxy " << proxy.Address() << " (from " << proxy.variable << ")");
    }
    return session;
}

void HttpConnection::SetResumeOffset(std::int64_t offset) { m_resumeOffset.store(offset); }

void HttpConnection::Interrupt() { m_interrupt.End(); }

void HttpConnection::ClearInterrupt() { m_interrupt.Renew(); }

void HttpConnection::CloseSocket() {
    m_interrupt.Unwatch();
    if (m_exchangeDeadline) m_exchangeDeadline->Unwatch();
    try {
        m_session->reset();
    } catch (...) {
        // The socket is already unusable; the next request reconnects.
    }
    m_sessionClean = true;
}

void HttpConnection::Refuse() {
    m_succeeded = false;
    m_endCode = HttpEndCode::Refused;
    m_bodyOpen = false;
    m_body.Abandon();
    CloseSocket();
}

void HttpConnection::Open(const std::string& url, const Headers& headers) {
    m_endCode = HttpEndCode::InProgress;
    m_progress.store(0.0);
    m_bodyBytesRead = 0;
    m_statusCode = 0;
    m_totalLength = -1;
    m_bodyOpen = false;
    m_failureShown = false;
    m_dispositionName.clear();
    m_body.Abandon();

    std::string fullUrl = url;
    if (!boost::algorithm::istarts_with(fullUrl, "https://") && !boost::algorithm::istarts_with(fullUrl, "http://")) {
        fullUrl = "http://" + fullUrl;
    }
    Poco::URI uri(fullUrl);
    if (!UrlHost::IsValid(uri.getHost())) {
        // A blank or a line break in the host would travel into a proxy's request line.
        throw Poco::SyntaxException("Bad host in URL", EscapeControls(uri.getHost()));
    }
    // The file name comes from the link the caller was given, not from where it leads.
    m_extension = ExtensionFromUri(uri);
    // The first hop's errors name the URL as the caller passed it.
    std::string urlForLog = UrlForLog(url);

    m_sessionReady = false;
    try {
        for (int hops = 0;; ++hops) {
            Poco::Net::HTTPResponse response;
            if (!Request(uri, headers, response)) {
                return;
            }
            StartBody(response);
            if (!RedirectPolicy::IsRedirect(m_statusCode) || !response.has("Location")) {
                TakeFinalAnswer(response, urlForLog);
                return;
            }
            const RedirectPolicy::Hop hop = RedirectPolicy::NextHop(uri, response.get("Location"), hops);
            if (!hop.refusal.empty()) {
                VELMORA_LOG(kChannel, LogError,
                            "Redirect refused (" << hop.refusal << "): " << UrlForLog(uri.toString()) << " to "
                                                 << UrlForLog(hop.shown));
                Refuse();
                return;
            }
            DiscardBody();
            uri = hop.target;
            urlForLog = UrlForLog(uri.toString());
            VELMORA_LOG(kChannel, LogInfo, "Redirected to " << urlForLog);
        }
    } catch (const Poco::Exception& e) {
        VELMORA_LOG(kChannel, LogError, "Error connecting to " << urlForLog << ": " << e.displayText()
                                        << (m_sessionReady ? ProxyNote(*m_session) : std::string()));
        m_bodyOpen = false;
        m_succeeded = false;
        CloseSocket();
        m_endCode = HttpEndCode::ConnectFailed;
    } catch (const std::exception& e) {
        VELMORA_LOG(kChannel, LogError, "Error connecting to " << urlForLog << ": " << e.what()
                                        << (m_sessionReady ? ProxyNote(*m_session) : std::string()));
        m_bodyOpen = false;
        m_succeeded = false;
        CloseSocket();
        m_endCode = HttpEndCode::ConnectFailed;
    }
}

bool HttpConnection::Request(const Poco::URI& uri, const Headers& headers, Poco::Net::HTTPResponse& response) {
    VELMORA_LOG(kChannel, LogDebug, "Request URI: " << UrlForLog(uri.toString()));
    const bool https = uri.getScheme() == "https";
    const std::uint16_t port = uri.getPort() != 0 ? uri.getPort() : (https ? 443 : 80);
    // The session may connect anew below.
    m_interrupt.Unwatch();
    if (m_exchangeDeadline) m_exchangeDeadline->Unwatch();
    if (m_sessionIsHttps != https || m_session->getHost() != uri.getHost() || m_session->getPort() != port) {
        m_session.reset(CreateSession(https, uri.getHost(), port));
        m_bodySource = dynamic_cast<BodySource*>(m_session.get());
        if (m_bodySource == nullptr) {
            throw Poco::IllegalStateException("the session cannot hand out bodies");
        }
        m_sessionIsHttps = https;
        m_sessionClean = true;
    } else if (!m_sessionClean) {
        // Unread bytes of the last answer would be taken for this one's headers.
        CloseSocket();
    }
    m_sessionReady = true;

    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, RequestTarget(uri),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    if (!uri.getUserInfo().empty()) {
        const std::string& userInfo = uri.getUserInfo();
        const auto colon = userInfo.find(':');
        const std::string user = userInfo.substr(0, colon);
        const std::string password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
        Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
        VELMORA_LOG(kChannel, LogDebug, "Authenticate with " << user);
    }
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    const std::int64_t offset = m_resumeOffset.load();
    if (offset > 0) {
        request.set("Range", "bytes=" + std::to_string(offset) + "-");
    }

    // A kept connection the server has closed meanwhile takes the request and then gives no
    // answer: the GET is sent once more on a new connection.
    const bool keptConnection = m_session->connected();
    m_sessionClean = false;
    const std::istream* received = nullptr;
    try {
        m_session->sendRequest(request);
        WatchSocket();
        received = &m_session->receiveResponse(response);
    } catch (const Poco::Net::NoMessageException&) {
        if (!keptConnection) throw;
    } catch (const Poco::Net::ConnectionResetException&) {
        if (!keptConnection) throw;
    }
    if (received == nullptr) {
        CloseSocket();
        m_sessionClean = false;
        m_session->sendRequest(request);
        WatchSocket();
        received = &m_session->receiveResponse(response);
    }
    const std::istream& stream = *received;
    if (stream.fail() || stream.bad()) {
        m_succeeded = false;
        CloseSocket();
        m_endCode = HttpEndCode::ConnectFailed;
        return false;
    }
    m_statusCode = static_cast<int>(response.getStatus());
    if (CLog::GetInstance()->IsEnabled(kChannel, LogDebug)) {
        std::ostringstream header;
        response.write(header);
        VELMORA_LOG(kChannel, LogDebug, "Response Header: " << header.str());
    }
    if (!https && !m_session->getProxyHost().empty() && IsProxyRefusal(m_statusCode)) {
        throw Poco::Net::HTTPException("The proxy did not pass the request on",
                                       std::to_string(m_statusCode) + " " + response.getReason());
    }
    return true;
}

void HttpConnection::WatchSocket() {
    const auto socket = static_cast<Platform::SocketHandle>(m_session->socket().impl()->sockfd());
    m_interrupt.Watch(socket);
    if (m_exchangeDeadline) m_exchangeDeadline->Watch(socket);
}

void HttpConnection::StartBody(const Poco::Net::HTTPResponse& response) {
    // The session made a body stream of its own; the body is read from the session directly
    // instead, in large pieces.
    using Framing = HttpBodyReader::Framing;
    const bool noBody = m_statusCode < 200 || m_statusCode == 204 || m_statusCode == 304;
    if (noBody) {
        m_body.Start(*m_bodySource, Framing::Length, 0, m_bodyLimit);
        m_contentLength.store(0);
    } else if (response.getChunkedTransferEncoding()) {
        m_body.Start(*m_bodySource, Framing::Chunked, -1, m_bodyLimit);
        m_contentLength.store(-1);
    } else if (response.hasContentLength()) {
        m_contentLength.store(response.getContentLength64());
        m_body.Start(*m_bodySource, Framing::Length, m_contentLength.load(), m_bodyLimit);
    } else {
        m_body.Start(*m_bodySource, Framing::UntilClose, -1, m_bodyLimit);
        m_contentLength.store(-1);
    }
    m_bodyOpen = true;
    if (m_body.LeavesConnectionReusable()) {
        m_sessionClean = true;
    }
}

void HttpConnection::DiscardBody() {
    std::int64_t discarded = 0;
    const auto deadline = std::chrono::steady_clock::now() + kMaxDiscardTime;
    while (discarded <= kMaxDiscardedBody && std::chrono::steady_clock::now() < deadline && m_body.Fill()) {
        discarded += static_cast<std::int64_t>(m_body.Pending());
        m_body.Consume(m_body.Pending());
    }
    m_bodyOpen = false;
    if (m_body.LeavesConnectionReusable()) {
        m_sessionClean = true;
    } else {
        m_body.Abandon();
        CloseSocket();
    }
}

void HttpConnection::TakeFinalAnswer(const Poco::Net::HTTPResponse& response, const std::string& urlForLog) {
    m_urlForLog = urlForLog;
    m_succeeded = IsAcceptedStatus(m_statusCode);
    const std::int64_t offset = m_resumeOffset.load();
    if (m_statusCode == 200) {
        m_totalLength = m_contentLength.load();
    } else if (m_statusCode == 206 && response.has("Content-Range")) {
        std::uint64_t total = 0;
        if (ReadContentRangeTotal(response.get("Content-Range"), total) == RangeTotal::Read &&
            total <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            m_totalLength = static_cast<std::int64_t>(total);
        }
    }

    if (m_statusCode == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE) {
        // Its body (an error page, if any) is never part of the resource.
        DiscardBody();
        const std::string& contentRange = response.get("Content-Range");  // throws when missing
        std::uint64_t total = 0;
        const RangeTotal read = ReadContentRangeTotal(contentRange, total);
        if (read == RangeTotal::Read) {
            const auto length = static_cast<std::int64_t>(total - static_cast<std::uint64_t>(offset));
            m_contentLength.store(length);
            m_totalLength = static_cast<std::int64_t>(total);
            // The resource is exactly as long as what the caller already has: complete.
            m_succeeded = length == 0;
        } else if (read == RangeTotal::Malformed) {
            VELMORA_LOG(kChannel, LogError, "Bad response header: Content-Range: " << contentRange);
            m_endCode = HttpEndCode::ResponseError;
        }
        // HasMoreData ends the (empty) body at once.
        m_bodyOpen = true;
    }

    if (response.has("Content-Disposition")) {
        m_dispositionName = FileNameFromDisposition(response.get("Content-Disposition"));
        const std::string extension = ExtensionFromDisposition(response.get("Content-Disposition"));
        if (!extension.empty()) {
            m_extension = extension;
        }
    }

    if (m_succeeded && m_bodyLimit >= 0 && m_contentLength.load() > m_bodyLimit) {
        VELMORA_LOG(kChannel, LogError,
                    "Answer of " << m_contentLength.load() << " bytes refused (limit " << m_bodyLimit
                                 << " bytes): " << urlForLog);
        Refuse();
        return;
    }
    m_progress.store(Fraction(m_outputPosition.load(), offset, m_contentLength.load()));
}

bool HttpConnection::HasMoreData() {
    if (!m_bodyOpen) {
        return false;
    }
    const std::int64_t contentLength = m_contentLength.load();
    if (m_body.Pending() == 0 && contentLength >= 0 && m_bodyBytesRead >= contentLength) {
        m_endCode = HttpEndCode::BodyComplete;
        m_sessionClean = m_sessionClean || m_body.LeavesConnectionReusable();
    } else if (m_body.Pending() > 0 || m_body.Fill()) {
        return true;
    } else {
        switch (m_body.GetState()) {
            case HttpBodyReader::State::Complete:
                m_endCode = HttpEndCode::BodyComplete;
                m_sessionClean = m_body.LeavesConnectionReusable();
                break;
            case HttpBodyReader::State::TooLong:
                VELMORA_LOG(kChannel, LogError,
                            "Answer longer than " << m_bodyLimit << " bytes refused: " << m_urlForLog);
                m_endCode = HttpEndCode::Refused;
                break;
            default:
                // A failed read shows once as an empty chunk before the end code: the callers
                // stop at an empty chunk.
                CloseSocket();
                if (!m_failureShown) {
                    return true;
                }
                if (m_body.GetState() == HttpBodyReader::State::Malformed) {
                    m_endCode = HttpEndCode::ResponseError;
                } else if (contentLength >= 0 &&
                           m_outputPosition.load() >= m_resumeOffset.load() + contentLength) {
                    m_endCode = HttpEndCode::ResponseError;
                } else {
                    m_endCode = HttpEndCode::ConnectionLost;
                }
                break;
        }
    }
    m_bodyOpen = false;
    if (!m_sessionClean) {
        CloseSocket();
    }
    return false;
}

std::int64_t HttpConnection::ReadChunk(std::ostream& out) {
    // Waits for one byte at most (the socket timeout applies), then hands out what has arrived:
    // a slow server gives small chunks as its bytes come instead of holding the caller (and a
    // Stop waiting for it) until 8192 bytes are there.
    if (!m_bodyOpen || (m_body.Pending() == 0 && !m_body.Fill())) {
        EndFailedRead();
        return 0;
    }
    const std::size_t n = std::min(m_body.Pending(), kChunkSize);
    out.write(m_body.Data(), static_cast<std::streamsize>(n));
    m_body.Consume(n);
    CountRead(n, static_cast<std::int64_t>(out.tellp()));
    return static_cast<std::int64_t>(n);
}

std::int64_t HttpConnection::ReadInto(char* buffer, std::size_t size) {
    const std::size_t n = m_bodyOpen ? m_body.ReadInto(buffer, size) : 0;
    if (n == 0) {
        EndFailedRead();
        return 0;
    }
    CountRead(n, m_resumeOffset.load() + m_bodyBytesRead + static_cast<std::int64_t>(n));
    return static_cast<std::int64_t>(n);
}

bool HttpConnection::CanMoveIntoFile() { return m_bodyOpen && m_body.CanMove(); }

std::int64_t HttpConnection::MoveInto(Platform::SocketSplice& splice, const Platform::FileHandle& file,
                                      std::int64_t offset, std::size_t size, int& fileError) {
    fileError = 0;
    const std::size_t n = m_bodyOpen ? m_body.MoveInto(splice, file, offset, size, fileError) : 0;
    if (n == 0) {
        EndFailedRead();
        return 0;
    }
    CountRead(n, m_resumeOffset.load() + m_bodyBytesRead + static_cast<std::int64_t>(n));
    return static_cast<std::int64_t>(n);
}

void HttpConnection::EndFailedRead() {
    const HttpBodyReader::State state = m_body.GetState();
    if (m_bodyOpen && state != HttpBodyReader::State::Complete && state != HttpBodyReader::State::Reading) {
        CloseSocket();
        m_failureShown = true;
    }
}

void HttpConnection::CountRead(std::size_t count, std::int64_t position) {
    m_outputPosition.store(position);
    m_progress.store(Fraction(position, m_resumeOffset.load(), m_contentLength.load()));
    m_bodyBytesRead += static_cast<std::int64_t>(count);
}

bool HttpConnection::GetResources(const std::string& url, boost::property_tree::ptree& answer,
                                  const Headers& headers) {
    // The limits hold for this call only, also when Open throws.
    struct ExchangeScope {
        HttpConnection& connection;
        std::int64_t previousLimit;
        ~ExchangeScope() {
            connection.m_bodyLimit = previousLimit;
            connection.m_exchangeDeadline.reset();
        }
    } exchangeScope{*this, m_bodyLimit};
    m_bodyLimit = kMaxResourcesAnswer;
    // Headers and body together, however slowly the server sends them: the start of the
    // updater waits for this answer.
    m_exchangeDeadline = std::make_unique<Platform::SocketDeadline>(m_resourcesTimeLimit);

    std::stringstream received;
    Open(url, headers);
    if (m_succeeded) {
        while (HasMoreData()) {
            ReadChunk(received);
        }
    }
    if (m_exchangeDeadline->Expired()) {
        VELMORA_LOG(kChannel, LogError,
                    "Resources answer not complete after " << m_resourcesTimeLimit.count() / 1000.0
                                                           << " s, refused: " << UrlForLog(url));
        m_succeeded = false;
        m_bodyOpen = false;
        CloseSocket();
        m_endCode = HttpEndCode::ConnectFailed;
        return false;
    }
    if (!m_succeeded) {
        return false;
    }
    switch (m_endCode) {
        case HttpEndCode::BodyComplete:
            break;
        case HttpEndCode::Refused:
            return false;  // logged where the answer was refused
        case HttpEndCode::ConnectionLost:
            VELMORA_LOG(kChannel, LogError, "Failed to get resources, connection interrupted.");
            return false;
        case HttpEndCode::ConnectFailed:
            VELMORA_LOG(kChannel, LogError, "Failed to get resources, connection failed.");
            return false;
        default:
            VELMORA_LOG(kChannel, LogError, "Failed to get resources. Unknown error.");
            return false;
    }

    const auto logReceived = [&] {
        CLog* log = CLog::GetInstance();
        if (log->IsEnabled(kChannel, LogDebug)) {
            VELMORA_LOG(kChannel, LogDebug, "Received:\n" << TextForLogHidingPasswords(received.str()));
            log->Flush();
        }
    };
    try {
        received.seekg(0);
        ReadJson(received, answer);
        return true;
    } catch (const boost::property_tree::ptree_error& e) {
        VELMORA_LOG(kChannel, LogError, "Invalid json format Response: " << e.what());
        logReceived();
    } catch (...) {
        VELMORA_LOG(kChannel, LogError, "Fatal error reading json response.");
        logReceived();
    }
    return false;
}

}  // namespace Velmora::UpdateManager
