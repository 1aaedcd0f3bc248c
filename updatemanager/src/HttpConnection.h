#pragma once
// The one HTTP client of the system: one GET at a time over a kept session (plain or TLS, reused
// while scheme, host and port stay the same), optional resume offset, body pulled in chunks of at
// most 8192 bytes. One thread drives a connection; the counters (progress, output position,
// content length, resume offset) may be read from any thread at any time.

#include <Poco/Net/HTTPClientSession.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Velmora::UpdateManager {

// How the last request ended. The numbers are a contract with the callers; 2 is not used.
enum class HttpEndCode : std::int32_t {
    InProgress = 0,
    BodyComplete = 1,
    ResponseError = 3,
    ConnectionLost = 4,
    ConnectFailed = 5,
    // Refused by a rule of ours (a redirect not followed, a body over the caller's limit).
    Refused = 6,
};

class HttpConnection {
public:
    // Request headers, ordered by name.
    using Headers = std::map<std::string, std::string>;

    static constexpr std::size_t kBufferSize = 8192;
    static constexpr int kSocketTimeoutSeconds = 10;

    HttpConnection();
    virtual ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // A new session owned by the caller: TLS (default client context, `host` as the peer name
    // checked against the certificate) or plain; socket timeout 10 s for connect, send, receive.
    static Poco::Net::HTTPClientSession* CreateSession(bool https, const std::string& host, std::uint16_t port);

    // Offset from which the next Open asks for the body (0 = whole body); stays until set again.
    void SetResumeOffset(std::int64_t offset);

    // Sends a GET for `url` and reads the response headers. A URL without "http://" or
    // "https://" goes over plain HTTP. Network and protocol errors are caught and logged
    // (ConnectFailed); a URL the parser rejects throws Poco::SyntaxException.
    void Open(const std::string& url, const Headers& headers);
    // True while body bytes remain; when false, GetEndCode() tells how the body ended. A body
    // that ends before its announced length (the server closed early) ends as ConnectionLost.
    bool HasMoreData();
    // Waits for the next body byte, then writes what has arrived, at most 8192 bytes, to `out`;
    // returns how many (0 at the end of the body or when nothing could be read).
    std::int64_t ReadChunk(std::ostream& out);

    // GETs `url` into memory and parses the body as JSON into `answer`. False (with a log line
    // on "web") when the request, the transfer or the parse failed; GetEndCode() then tells a
    // connection failure from the rest.
    bool GetResources(const std::string& url, boost::property_tree::ptree& answer, const Headers& headers);

    bool GetSucceeded() const { return m_succeeded; }
    HttpEndCode GetEndCode() const { return m_endCode; }
    // Body length announced by the last response; -1 when it announced none.
    std::int64_t GetContentLength() const { return m_contentLength.load(); }
    std::int64_t GetResumeOffset() const { return m_resumeOffset.load(); }
    // Size of the whole resource as the last answer states it; -1 when unknown (no length).
    std::int64_t GetTotalLength() const {
        const std::int64_t length = m_contentLength.load();
        return length < 0 ? -1 : m_resumeOffset.load() + length;
    }
    // Write position of the output stream after the last chunk (-1 when it could not tell).
    std::int64_t GetOutputPosition() const { return m_outputPosition.load(); }
    // Fraction of the whole resource present in the output.
    double GetProgress() const { return m_progress.load(); }
    // Extension of the resource's file name with its '.', from the URL or Content-Disposition.
    const std::string& GetExtension() const { return m_extension; }
    // HTTP status of the last response; 0 when the last Open got none.
    int GetStatusCode() const { return m_statusCode; }
    // The kept session (to tell whether requests shared one).
    const Poco::Net::HTTPClientSession& GetSession() const { return *m_session; }

private:
    void CloseSocket();
    // Bytes the socket holds ready to read now (0 when it cannot tell).
    std::int64_t SocketBytesWaiting();

    std::unique_ptr<Poco::Net::HTTPClientSession> m_session;
    bool m_sessionIsHttps = false;
    std::istream* m_responseStream = nullptr;
    std::array<char, kBufferSize> m_buffer{};
    std::int64_t m_bodyBytesRead = 0;
    // Body bytes that can still be read without waiting, from the socket's count at its last
    // look less the bytes taken since (bytes arriving later only add to the real figure).
    std::int64_t m_bytesKnownWaiting = 0;
    std::atomic<double> m_progress{0.0};
    std::atomic<std::int64_t> m_outputPosition{0};
    HttpEndCode m_endCode = HttpEndCode::InProgress;
    bool m_succeeded = false;
    std::atomic<std::int64_t> m_contentLength{0};
    std::atomic<std::int64_t> m_resumeOffset{0};
    std::string m_extension;
    int m_statusCode = 0;
};

}  // namespace Velmora::UpdateManager
