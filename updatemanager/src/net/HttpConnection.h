#pragma once
// The one HTTP client of the system: one GET at a time over a kept session (plain or TLS, reused
// while scheme, host and port stay the same), redirects followed (at most 5 hops, never from
// https to http), optional resume offset, body (length-framed, chunked or ended by the close) read
// from the socket in large pieces and handed out in chunks of at most 8192 bytes (or read
// straight into the caller's memory or file, ReadInto and MoveInto, for large transfers). One thread
// drives a connection; the counters (progress, output position, content length, resume offset)
// may be read from any thread at any time.

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "net/HttpBodyReader.h"
#include "net/RedirectPolicy.h"
#include "platform/SocketDeadline.h"

namespace Velmora::UpdateManager {

// How the last request ended. The numbers are a contract with the callers; 2 is not used.
enum class HttpEndCode : std::int32_t {
    InProgress = 0,
    BodyComplete = 1,
    ResponseError = 3,
    ConnectionLost = 4,
    ConnectFailed = 5,
    // A rule of ours refused the answer: a redirect not followed (more than 5 hops, https to
    // http, a target that is not http or https) or a body longer than the limit set.
    Refused = 6,
};

class HttpConnection {
public:
    // Request headers, ordered by name.
    using Headers = std::map<std::string, std::string>;

    // Most body bytes one ReadChunk hands out.
    static constexpr std::size_t kChunkSize = 8192;
    static constexpr int kSocketTimeoutSeconds = 10;
    static constexpr int kMaxRedirects = RedirectPolicy::kMaxRedirects;
    // Longest resources answer GetResources reads.
    static constexpr std::int64_t kMaxResourcesAnswer = 1024 * 1024;
    // Longest time GetResources waits for the answer's headers and body together.
    static constexpr std::chrono::milliseconds kResourcesTimeLimit{60000};

    HttpConnection();
    virtual ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // A new session owned by the caller: TLS (default client context, `host` as the peer name
    // checked against the certificate) or plain; socket timeout 10 s for connect, send, receive;
    // through the proxy the environment names for this scheme and host (ProxySettings). Throws
    // Poco::InvalidArgumentException when that proxy setting cannot be used. It is an HttpBodySession,
    // so the connection can read bodies from it.
    static Poco::Net::HTTPClientSession* CreateSession(bool https, const std::string& host, std::uint16_t port);

    // Offset from which the next Open asks for the body (0 = whole body); stays until set again.
    void SetResumeOffset(std::int64_t offset);
    // Replaces kResourcesTimeLimit for later GetResources calls; lets tests shorten it.
    void SetResourcesTimeLimit(std::chrono::milliseconds limit) { m_resourcesTimeLimit = limit; }
    // Most body bytes a transfer may bring (-1 = no limit, the default); a longer body ends the
    // transfer as Refused, up front when its Content-Length says so. Stays until set again.
    void SetBodyLimit(std::int64_t bytes) { m_bodyLimit = bytes; }

    // Sends a GET for `url` and reads the response headers, following redirects (301, 302, 303,
    // 307, 308; the same headers and Range on every hop). A URL without "http://" or "https://"
    // goes over plain HTTP. Network and protocol errors are caught and logged (ConnectFailed), a
    // redirect we do not follow too (Refused); a URL the parser rejects throws
    // Poco::SyntaxException.
    void Open(const std::string& url, const Headers& headers);
    // True while body bytes remain; may wait for the next bytes (socket timeout) to tell. When
    // false, GetEndCode() tells how the body ended: a body that ends before its announced length,
    // or a chunked body without its last chunk, ends as ConnectionLost; a body without a length
    // ends as BodyComplete at the server's close. A failed read shows first as one ReadChunk
    // that returns 0.
    bool HasMoreData();
    // Waits for the next body byte, then writes what has arrived, at most 8192 bytes, to `out`;
    // returns how many (0 at the end of the body or when nothing could be read).
    std::int64_t ReadChunk(std::ostream& out);
    // For large transfers into memory of the caller's own: waits like ReadChunk, then puts up to
    // `size` body bytes into `buffer`, read from the socket straight into it where the framing
    // allows. Returns how many (0 as ReadChunk does); the output position counts from the resume
    // offset. HasMoreData tells the end code once it returned 0.
    std::int64_t ReadInto(char* buffer, std::size_t size);
    // True when the body's next bytes can go from a plain socket straight into a file, MoveInto:
    // the body is open and not chunked, and none of its bytes wait in a buffer.
    bool CanMoveIntoFile();
    // For large transfers into a file, when CanMoveIntoFile: waits like ReadChunk, then moves up to
    // `size` body bytes into the open `file`, at `offset`, through `splice`, and counts
    // them as ReadInto does. Returns how many; 0 as ReadChunk does, or when the file took none
    // (`fileError` then holds its errno, and the body cannot go on).
    std::int64_t MoveInto(Platform::SocketSplice& splice, const Platform::FileHandle& file, std::int64_t offset,
                          std::size_t size, int& fileError);

    // GETs `url` into memory (at most kMaxResourcesAnswer bytes, headers and body within
    // kResourcesTimeLimit) and parses the body as JSON into `answer`. False (with a log line on
    // "web") when the request, the transfer or the parse failed; GetEndCode() then tells a
    // connection failure (an answer that took too long included) from the rest.
    bool GetResources(const std::string& url, boost::property_tree::ptree& answer, const Headers& headers);

    // From any thread: the exchange under way ends at once (a read blocked on a silent server
    // returns, as a failed read), and so does every later one until ClearInterrupt. For the owner
    // of a transfer that stops it and then waits for its thread.
    void Interrupt();
    // The connection may be used again; called once the interrupted transfer's thread is done.
    void ClearInterrupt();

    bool GetSucceeded() const { return m_succeeded; }
    HttpEndCode GetEndCode() const { return m_endCode; }
    // Body length announced by the last response; -1 when it announced none (chunked, or ended
    // by the close).
    std::int64_t GetContentLength() const { return m_contentLength.load(); }
    // Size of the whole resource as the last answer states it: the Content-Range total of a 206,
    // the Content-Length of a 200; -1 otherwise or when unknown.
    std::int64_t GetTotalLength() const { return m_totalLength; }
    std::int64_t GetResumeOffset() const { return m_resumeOffset.load(); }
    // Write position of the output stream after the last chunk (-1 when it could not tell).
    std::int64_t GetOutputPosition() const { return m_outputPosition.load(); }
    // Fraction of the whole resource present in the output.
    double GetProgress() const { return m_progress.load(); }
    // Extension of the resource's file name with its '.', from the URL or Content-Disposition.
    const std::string& GetExtension() const { return m_extension; }
    // The file name the last answer's Content-Disposition gives, as the server wrote it (text
    // from outside: not safe as a name); empty when there is none.
    const std::string& GetDispositionFileName() const { return m_dispositionName; }
    // HTTP status of the last response; 0 when the last Open got none.
    int GetStatusCode() const { return m_statusCode; }
    // The kept session (to tell whether requests shared one).
    const Poco::Net::HTTPClientSession& GetSession() const { return *m_session; }

private:
    // One request of a redirect chain: session choice, request, response headers. False (with
    // succeeded and end code set) when no response came.
    bool Request(const Poco::URI& uri, const Headers& headers, Poco::Net::HTTPResponse& response);
    // Starts reading the body of `response` from the session.
    void StartBody(const Poco::Net::HTTPResponse& response);
    // Reads and drops the rest of a body we do not hand out; a long or broken one is dropped
    // with the connection instead.
    void DiscardBody();
    // The final answer of a chain: status, lengths, 416, Content-Disposition, body limit.
    void TakeFinalAnswer(const Poco::Net::HTTPResponse& response, const std::string& urlForLog);
    void Refuse();
    // After a read that handed out nothing: a body that broke drops its connection and shows
    // its failure once.
    void EndFailedRead();
    // Counts `count` bytes handed out, the output now at `position`.
    void CountRead(std::size_t count, std::int64_t position);
    void CloseSocket();
    // Hands the session's connected socket to the interrupt and the exchange deadline, when one
    // is armed.
    void WatchSocket();

    std::unique_ptr<Poco::Net::HTTPClientSession> m_session;
    BodySource* m_bodySource = nullptr;  // m_session seen as a body source
    bool m_sessionIsHttps = false;
    // The session for the current hop is chosen (its proxy, if any, can be named in errors).
    bool m_sessionReady = false;
    // The session's connection has no unread bytes of an earlier answer.
    bool m_sessionClean = true;
    HttpBodyReader m_body;
    bool m_bodyOpen = false;         // a body is being handed out
    bool m_failureShown = false;     // its failed read has shown as a ReadChunk of 0
    std::string m_urlForLog;         // the final URL of the last Open, for log lines
    std::int64_t m_bodyLimit = -1;
    std::int64_t m_totalLength = -1;
    std::int64_t m_bodyBytesRead = 0;
    std::atomic<double> m_progress{0.0};
    std::atomic<std::int64_t> m_outputPosition{0};
    HttpEndCode m_endCode = HttpEndCode::InProgress;
    bool m_succeeded = false;
    std::atomic<std::int64_t> m_contentLength{0};
    std::atomic<std::int64_t> m_resumeOffset{0};
    std::string m_extension;
    std::string m_dispositionName;
    int m_statusCode = 0;
    std::chrono::milliseconds m_resourcesTimeLimit = kResourcesTimeLimit;
    // Armed for the length of one resources exchange.
    std::unique_ptr<Platform::SocketDeadline> m_exchangeDeadline;
    // Without a limit: Interrupt ends the exchange from the thread that stops the transfer.
    Platform::SocketDeadline m_interrupt;
};

}  // namespace Velmora::UpdateManager
