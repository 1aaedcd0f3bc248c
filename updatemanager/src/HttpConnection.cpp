// HTTP/HTTPS GET with resume offsets, chunked body reads and the resources query.

#include "HttpConnection.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <cstdio>
#include <sstream>
#include <vector>

#include "HttpHeaderParsing.h"
#include "JsonReader.h"
#include "common/Log.h"
#include "common/LogText.h"

namespace Velmora::UpdateManager {

namespace {

constexpr const char* kChannel = "web";

// 416 is not in the list; Open judges it separately from the Content-Range header.
bool IsAcceptedStatus(int status) {
    return status == 200 || status == 201 || status == 202 || status == 206 || status == 302;
}

// Percent-encodes `text` once. Besides the bytes that may never appear raw in a request target,
// ';' and ',' are encoded too, so a list of ids reaches the server as one path segment.
std::string EncodeTarget(const std::string& text, bool keepEscapesAndQuestionMarks) {
    static const std::string kReserved = "<>{}|^\\\"`#;,";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The unsigned value matters: where char is signed, byte 0xC3 would be -61 and pass for a
        // control character. The test covers controls, space, DEL and all non-ASCII bytes.
        const auto byte = static_cast<unsigned char>(c);
        bool encode = byte <= 0x20 || byte >= 0x7F || kReserved.find(c) != std::string::npos;
        // In a decoded path, '%' and '?' are plain characters: "100%" must travel as "100%25", and
        // a raw '?' would start the query. In a raw query they stay, so "%20" does not become
        // "%2520".
        if (!keepEscapesAndQuestionMarks && (c == '%' || c == '?')) {
            encode = true;
        }
        if (encode) {
            // Room for '%', two hexadecimal digits and the terminating null; ';' becomes "%3B".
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
    // A request line needs a target, so a URL with neither path nor query asks for "/".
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
    // A backslash also counts as a separator, so a dot in a folder name before it is not taken for
    // the extension.
    const auto backslash = name.find_last_of('\\');
    if (backslash != std::string::npos) {
        name = name.substr(backslash + 1);
    }
    // "setup.tar.gz" gives ".gz" and ".profile" gives ".profile"; the dot is part of the result.
    // The names "." and ".." are no file names and give nothing.
    const auto dot = name.find_last_of('.');
    if (dot == std::string::npos || name == "." || name == "..") {
        return {};
    }
    return name.substr(dot);
}

// A fraction of the whole; 0 while the whole is unknown (no length announced, empty resource),
// so no caller ever sees an infinite or NaN progress.
double Fraction(std::int64_t position, std::int64_t whole) {
    return whole > 0 ? static_cast<double>(position) / static_cast<double>(whole) : 0.0;
}

}  // namespace

// A session for no host, so that m_session is never null; the comparison in Open replaces it at
// the first real request.
HttpConnection::HttpConnection() : m_session(new Poco::Net::HTTPClientSession("", 0)) {}

HttpConnection::~HttpConnection() {
    m_extension.clear();
    m_responseStream = nullptr;
}

// Returns an owning raw pointer, which Open passes to m_session.reset. The same timeout applies to
// connecting, sending and receiving, and so bounds how long a silent server can hold ReadChunk.
Poco::Net::HTTPClientSession* HttpConnection::CreateSession(bool https, const std::string& host, std::uint16_t port) {
    Poco::Net::HTTPClientSession* session;
    if (https) {
        session = new Poco::Net::HTTPSClientSession(host, port,
                                                    Poco::Net::SSLManager::instance().defaultClientContext());
    } else {
        session = new Poco::Net::HTTPClientSession(host, port);
    }
    const Poco::Timespan timeout(kSocketTimeoutSeconds, 0);
    session->setTimeout(timeout, timeout, timeout);
    return session;
}

void HttpConnection::SetResumeOffset(std::int64_t offset) { m_resumeOffset.store(offset); }

std::int64_t HttpConnection::SocketBytesWaiting() {
    try {
        // A socket that cannot be asked counts as having nothing waiting, which makes ReadChunk
        // return what it already has.
        return m_session->socket().available();
    } catch (const Poco::Exception&) {
        return 0;
    }
}

void HttpConnection::CloseSocket() {
    try {
        m_session->reset();
    } catch (...) {
        // The socket is already unusable; the next request reconnects.
    }
}

void HttpConnection::Open(const std::string& url, const Headers& headers) {
    // State of the previous request is cleared first. The resume offset is kept, because the
    // caller sets it before this call.
    m_endCode = HttpEndCode::InProgress;
    m_progress.store(0.0);
    m_bodyBytesRead = 0;
    m_bytesKnownWaiting = 0;
    m_statusCode = 0;
    m_responseStream = nullptr;

    std::string fullUrl = url;
    const bool https = boost::algorithm::istarts_with(fullUrl, "https://");
    if (!https && !boost::algorithm::istarts_with(fullUrl, "http://")) {
        fullUrl = "http://" + fullUrl;
    }
    // Parsed outside the try block: a malformed URL raises an exception to the caller instead of
    // ending as ConnectFailed.
    const Poco::URI uri(fullUrl);
    VELMORA_LOG(kChannel, LogDebug, "Request URI: " << UrlForLog(uri.toString()));
    m_extension = ExtensionFromUri(uri);

    try {
        const std::uint16_t port = uri.getPort() != 0 ? uri.getPort() : (https ? 443 : 80);
        // The session, and with it a kept-alive connection, is reused only while scheme, host and
        // port all stay the same. Response streams belong to their session, so the pointer is
        // dropped before the session is replaced.
        if (m_sessionIsHttps != https || m_session->getHost() != uri.getHost() || m_session->getPort() != port) {
            m_responseStream = nullptr;
            m_session.reset(CreateSession(https, uri.getHost(), port));
            m_sessionIsHttps = https;
        }

        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, RequestTarget(uri),
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        if (!uri.getUserInfo().empty()) {
            const std::string& userInfo = uri.getUserInfo();
            // Split at the first colon only: "user:a:b" gives the password "a:b". Without a colon
            // the whole text is the user and the password is empty.
            const auto colon = userInfo.find(':');
            const std::string user = userInfo.substr(0, colon);
            const std::string password = colon == std::string::npos ? std::string() : userInfo.substr(colon + 1);
            Poco::Net::HTTPBasicCredentials(user, password).authenticate(request);
            VELMORA_LOG(kChannel, LogDebug, "Authenticate with " << user);
        }
        // Set after the credentials, so a caller's header of the same name replaces the one made
        // from the URL; Range is set later still and wins over both.
        for (const auto& [name, value] : headers) {
            request.set(name, value);
        }
        const std::int64_t offset = m_resumeOffset.load();
        // Offset 67232 asks for "bytes=67232-", from there to the end. At 0 no range is sent and
        // the whole resource comes back.
        if (offset > 0) {
            request.set("Range", "bytes=" + std::to_string(offset) + "-");
        }

        m_session->sendRequest(request);
        Poco::Net::HTTPResponse response;
        std::istream& stream = m_session->receiveResponse(response);
        if (stream.fail() || stream.bad()) {
            m_succeeded = false;
            CloseSocket();
            m_endCode = HttpEndCode::ConnectFailed;
            return;
        }
        // Points into m_session, which owns the stream; it is valid only until the session is
        // replaced or sends another request.
        m_responseStream = &stream;
        m_statusCode = static_cast<int>(response.getStatus());
        if (CLog::GetInstance()->IsEnabled(kChannel, LogDebug)) {
            std::ostringstream header;
            response.write(header);
            VELMORA_LOG(kChannel, LogDebug, "Response Header: " << header.str());
        }

        // Poco gives -1 when the server announces no length; HasMoreData then relies on the end of
        // the stream alone.
        m_contentLength.store(response.getContentLength64());
        m_succeeded = IsAcceptedStatus(m_statusCode);

        if (m_statusCode == Poco::Net::HTTPResponse::HTTP_REQUESTED_RANGE_NOT_SATISFIABLE) {
            // If the header is missing, the exception is caught below and the request ends as
            // ConnectFailed.
            const std::string& contentRange = response.get("Content-Range");  // throws when missing
            std::uint64_t total = 0;
            const RangeTotal read = ReadContentRangeTotal(contentRange, total);
            if (read == RangeTotal::Read) {
                // With a total of 500000 and an offset of 500000 the length is 0, which counts as
                // success; HasMoreData then reports BodyComplete at once, so the error page is
                // never written to the output. Any other difference leaves the request failed.
                const auto length = static_cast<std::int64_t>(total - static_cast<std::uint64_t>(offset));
                m_contentLength.store(length);
                // The resource is exactly as long as what the caller already has: complete.
                m_succeeded = length == 0;
            } else if (read == RangeTotal::Malformed) {
                VELMORA_LOG(kChannel, LogError, "Bad response header: Content-Range: " << contentRange);
                m_endCode = HttpEndCode::ResponseError;
            }
        }

        // A name sent by the server takes precedence over the extension read from the URL, which
        // stays when the header yields none.
        if (response.has("Content-Disposition")) {
            const std::string extension = ExtensionFromDisposition(response.get("Content-Disposition"));
            if (!extension.empty()) {
                m_extension = extension;
            }
        }

        m_progress.store(Fraction(m_outputPosition.load(), offset + m_contentLength.load()));
    } catch (const Poco::Exception& e) {
        VELMORA_LOG(kChannel, LogError, "Error connecting to " << UrlForLog(url) << ": " << e.displayText());
        // With a null stream HasMoreData answers false and ReadChunk 0, so the end code set here
        // is kept.
        m_responseStream = nullptr;
        m_succeeded = false;
        CloseSocket();
        m_endCode = HttpEndCode::ConnectFailed;
    } catch (const std::exception& e) {
        VELMORA_LOG(kChannel, LogError, "Error connecting to " << UrlForLog(url) << ": " << e.what());
        m_responseStream = nullptr;
        m_succeeded = false;
        CloseSocket();
        m_endCode = HttpEndCode::ConnectFailed;
    }
}

bool HttpConnection::HasMoreData() {
    // Each branch that ends the body clears the stream pointer, so later calls stop here and the
    // end code, once set, does not change.
    if (m_responseStream == nullptr) {
        return false;
    }
    const std::int64_t contentLength = m_contentLength.load();
    // Must come before the completeness test, which accepts any end of stream: 400000 bytes read
    // of 432768 announced are a lost connection, not a finished body.
    if (m_responseStream->eof() && contentLength >= 0 && m_bodyBytesRead < contentLength) {
        // The server closed the connection before the length it announced: the body is cut
        // short, which is an interruption to resume, not a complete body.
        m_responseStream = nullptr;
        CloseSocket();
        m_endCode = HttpEndCode::ConnectionLost;
        return false;
    }
    // With a known length the body is complete as soon as that many bytes are read, without
    // waiting for the server to close. With an unknown length only the end of the stream completes
    // it.
    if (m_responseStream->eof() || (contentLength >= 0 && m_bodyBytesRead >= contentLength)) {
        m_endCode = HttpEndCode::BodyComplete;
        m_responseStream = nullptr;
        return false;
    }
    if (m_responseStream->good()) {
        return true;
    }
    m_responseStream = nullptr;
    CloseSocket();
    // The stream failed without reaching its end. The output position tells whether bytes are
    // still missing (ConnectionLost) or all had arrived (ResponseError).
    m_endCode = m_outputPosition.load() >= m_resumeOffset.load() + m_contentLength.load() ? HttpEndCode::ResponseError
                                                                                        : HttpEndCode::ConnectionLost;
    return false;
}

std::int64_t HttpConnection::ReadChunk(std::ostream& out) {
    if (m_responseStream == nullptr) {
        return 0;
    }
    // Waits for one byte at most (the socket timeout applies), then takes what the stream holds
    // and what is known to be waiting on the socket: a slow server gives small chunks as its
    // bytes arrive instead of holding the caller (and a Stop waiting for it) until 8192 bytes
    // have come, and a fast one still fills whole chunks. End of data or a failed read (timeout,
    // reset) gives 0.
    std::istream& in = *m_responseStream;
    const auto size = static_cast<std::streamsize>(m_buffer.size());
    std::streamsize n = 0;
    if (in.peek() != std::istream::traits_type::eof()) {
        // readsome takes only what the stream has already buffered and does not wait; the peek
        // before it is what fills the buffer.
        n = in.readsome(m_buffer.data(), size);
        // May go below 0, since buffered bytes were not necessarily counted; the test below treats
        // that like 0 and asks the socket again.
        m_bytesKnownWaiting -= n;
        while (n < size) {
            // The socket is asked only when the last answer is used up: after 5000 reported and
            // 3000 taken, the next pass works from the remaining 2000 without another query.
            if (m_bytesKnownWaiting <= 0) {
                m_bytesKnownWaiting = SocketBytesWaiting();
                if (m_bytesKnownWaiting <= 0) {
                    break;
                }
            }
            // Moves waiting bytes into the stream's buffer; without it readsome would find the
            // buffer empty and the loop would make no headway.
            if (in.peek() == std::istream::traits_type::eof()) {
                break;
            }
            const std::streamsize more = in.readsome(m_buffer.data() + n, size - n);
            n += more;
            m_bytesKnownWaiting -= more;
        }
    }
    if (n > 0) {
        out.write(m_buffer.data(), static_cast<std::streamsize>(n));
        // The position includes the resume offset, so it is compared with offset plus length: 8192
        // bytes after 67232 give 75424 of 500000, about 0.15.
        const std::int64_t position = static_cast<std::int64_t>(out.tellp());
        m_outputPosition.store(position);
        m_progress.store(Fraction(position, m_resumeOffset.load() + m_contentLength.load()));
        // Counted apart from the position, because HasMoreData compares it with the length of this
        // response alone.
        m_bodyBytesRead += n;
    }
    if (in.bad()) {
        // The stream pointer is kept, so the next HasMoreData finds the stream no longer good and
        // sets the end code.
        CloseSocket();
    }
    return n;
}

bool HttpConnection::GetResources(const std::string& url, boost::property_tree::ptree& answer,
                                  const Headers& headers) {
    std::stringstream received;
    Open(url, headers);
    if (!m_succeeded) {
        return false;
    }
    while (HasMoreData()) {
        // The count can be ignored: a read that meets the end or an error leaves its mark on the
        // stream, and HasMoreData ends the loop.
        ReadChunk(received);
    }
    // Only a complete body is parsed; a JSON text cut short is reported as a connection problem,
    // not as a format error.
    switch (m_endCode) {
        case HttpEndCode::BodyComplete:
            break;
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

    // The body is logged only when parsing fails, and flushed at once so that it is in the log
    // next to the error.
    const auto logReceived = [&] {
        CLog* log = CLog::GetInstance();
        if (log->IsEnabled(kChannel, LogDebug)) {
            VELMORA_LOG(kChannel, LogDebug, "Received:\n" << received.str());
            log->Flush();
        }
    };
    // Nothing thrown while parsing leaves this method; callers learn of it through the false
    // result.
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
