// HttpConnection against the real test server on 127.0.0.1: schemes, session reuse, Range,
// 206/416, Content-Disposition, redirects, bodies with and without a length that end early,
// trickle or never end, body limits, credentials, target encoding.

#include <gtest/gtest.h>

#include <Poco/Exception.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "FetchBody.h"
#include "net/HttpConnection.h"
#include "support/ClosedPort.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"

using Velmora::TestSupport::Base64;
using Velmora::TestSupport::Fetch;
using Velmora::TestSupport::LogCapture;
using Velmora::TestSupport::Pattern;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::TestServer;
using Velmora::UpdateManager::HttpConnection;
using Velmora::UpdateManager::HttpEndCode;

namespace {

// A redirect answer to `location`.
TestServer::Response Redirect(int status, const std::string& location, std::string body = std::string()) {
    TestServer::Response moved = TestServer::Response::WithStatus(status, std::move(body));
    moved.headers = {{"Location", location}};
    return moved;
}

}  // namespace

TEST(HttpConnectionTest, UrlWithoutSchemeGoesOverPlainHttp) {
    TestServer server;
    server.ServeFile("/dir/Setup.exe", "payload");
    for (const std::string& url : {server.HostPort() + "/dir/Setup.exe", "HTTP://" + server.HostPort() + "/dir/Setup.exe"}) {
        HttpConnection conn;
        EXPECT_EQ(Fetch(conn, url), "payload") << url;
        EXPECT_TRUE(conn.GetSucceeded());
        EXPECT_EQ(conn.GetEndCode(), HttpEndCode::BodyComplete);
        EXPECT_EQ(conn.GetExtension(), ".exe");
        EXPECT_EQ(conn.GetStatusCode(), 200);
        EXPECT_EQ(conn.GetContentLength(), 7);
        EXPECT_EQ(conn.GetTotalLength(), 7);
    }
}

TEST(HttpConnectionTest, OneSessionPerSchemeHostAndPort) {
    TestServer server;
    TestServer other;
    server.ServeFile("/a", "A");
    other.ServeFile("/a", "A");
    HttpConnection conn;
    EXPECT_EQ(Fetch(conn, server.Url("/a")), "A");
    const auto* first = &conn.GetSession();
    EXPECT_EQ(Fetch(conn, server.Url("/a")), "A");
    EXPECT_EQ(&conn.GetSession(), first) << "same scheme, host and port must keep the session";

    // Another port, another host name for the same address, another scheme: a new session each.
    EXPECT_EQ(Fetch(conn, other.Url("/a")), "A");
    const auto* second = &conn.GetSession();
    EXPECT_NE(second, first);
    EXPECT_EQ(conn.GetSession().getPort(), other.Port());
    EXPECT_EQ(Fetch(conn, "http://localhost:" + std::to_string(other.Port()) + "/a"), "A");
    const auto* third = &conn.GetSession();
    EXPECT_NE(third, second);
    EXPECT_EQ(conn.GetSession().getHost(), "localhost");
    conn.Open("https://localhost:" + std::to_string(other.Port()) + "/a", {});
    EXPECT_NE(&conn.GetSession(), third);
    EXPECT_EQ(conn.GetEndCode(), HttpEndCode::ConnectFailed);
    // Back on the first server: the session is replaced again and works.
    EXPECT_EQ(Fetch(conn, server.Url("/a")), "A");
}

TEST(HttpConnectionTest, RangeHeaderOnlyWithAnOffsetAndExactlyOnce) {
    TestServer server;
    server.ServeFile("/f", Pattern(2000));
    HttpConnection conn;
    Fetch(conn, server.Url("/f"), {{"X-Extra", "1"}});
    ASSERT_TRUE(server.LastRequest());
    EXPECT_FALSE(server.LastRequest()->HasHeader("Range"));
    EXPECT_EQ(server.LastRequest()->Header("X-Extra"), "1");

    conn.SetResumeOffset(1048576);
    conn.Open(server.Url("/f"), {{"Range", "bytes=5-"}, {"range", "bytes=7-"}});
    const auto request = server.LastRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->HeaderCount("Range"), 1);
    EXPECT_EQ(request->Header("Range"), "bytes=1048576-");
    EXPECT_EQ(conn.GetResumeOffset(), 1048576);
}

TEST(HttpConnectionTest, PartialContentAfterAnOffsetFillsTheFile) {
    TempDir dir;
    const std::string whole = Pattern(1500);
    Velmora::TestSupport::WriteFile(dir / "part.bin", whole.substr(0, 1000));
    TestServer server;
    server.ServeFile("/Setup.exe", whole);

    HttpConnection conn;
    conn.SetResumeOffset(1000);
    std::fstream file((dir / "part.bin").string(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(1000);
    conn.Open(server.Url("/Setup.exe"), {});
    EXPECT_TRUE(conn.GetSucceeded());
    EXPECT_EQ(conn.GetStatusCode(), 206);
    EXPECT_EQ(conn.GetContentLength(), 500);
    EXPECT_EQ(conn.GetTotalLength(), 1500);
    while (conn.HasMoreData()) {
        conn.ReadChunk(file);
    }
    file.close();
    EXPECT_EQ(conn.GetEndCode(), HttpEndCode::BodyComplete);
    EXPECT_EQ(conn.GetOutputPosition(), 1500);
    EXPECT_DOUBLE_EQ(conn.GetProgress(), 1.0);
    EXPECT_EQ(Velmora::TestSupport::ReadFile(dir / "part.bin"), whole);
}

TEST(HttpConnectionTest, RangeNotSatisfiable) {
    TestServer server;
    server.ServeFile("/f.zip", Pattern(1500));  // 416 carries "bytes */1500"
    TestServer::Response star = TestServer::Response::WithStatus(416);
    star.headers = {{"Content-Range", "bytes */*"}, {"Content-Disposition", "attachment; filename=Setup.msi"}};
    server.SetResponse("/star", star);
    server.SetResponse("/missing", TestServer::Response::WithStatus(416));
    TestServer::Response garbage = TestServer::Response::WithStatus(416);
    garbage.headers = {{"Content-Range", "bytes 0-1/  99999999999999999999999"}};
    server.SetResponse("/overflow", garbage);

    struct Case {
        const char* path;
        std::int64_t offset;
        bool succeeded;
        HttpEndCode endCode;
        std::int64_t contentLength;
        const char* logLine;  // "" = none expected
    };
    const Case cases[] = {
        {"/f.zip", 1500, true, HttpEndCode::InProgress, 0, ""},
        {"/f.zip", 1600, false, HttpEndCode::InProgress, -100, ""},
        {"/star", 1500, false, HttpEndCode::ResponseError, 0, "Bad response header: Content-Range: bytes */*"},
        {"/overflow", 1500, false, HttpEndCode::ResponseError, 0, "Bad response header: Content-Range: bytes 0-1/"},
        {"/missing", 1500, false, HttpEndCode::ConnectFailed, 0, "Error connecting to http://127.0.0.1:"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        HttpConnection conn;
        conn.SetResumeOffset(c.offset);
        conn.Open(server.Url(c.path), {});
        EXPECT_EQ(conn.GetSucceeded(), c.succeeded) << c.path << " " << c.offset;
        EXPECT_EQ(conn.GetEndCode(), c.endCode) << c.path << " " << c.offset;
        if (c.endCode != HttpEndCode::ConnectFailed) {
            EXPECT_EQ(conn.GetContentLength(), c.contentLength) << c.path << " " << c.offset;
            EXPECT_EQ(conn.GetStatusCode(), 416);
        }
        if (*c.logLine != '\0') {
            EXPECT_TRUE(capture.Contains(c.logLine)) << capture.All();
        } else {
            EXPECT_TRUE(capture.Lines().empty()) << capture.All();
        }
        if (c.succeeded) {
            // Already complete: the first HasMoreData reports the body complete.
            EXPECT_FALSE(conn.HasMoreData());
            EXPECT_EQ(conn.GetEndCode(), HttpEndCode::BodyComplete);
        }
        if (std::string(c.path) == "/star") {
            EXPECT_EQ(conn.GetExtension(), ".msi") << "Content-Disposition is still read after a bad range";
        }
    }
}

TEST(HttpConnectionTest, NotFoundLeavesTheEndCodeInProgress) {
    TestServer server;
    HttpConnection conn;
    LogCapture capture;
    conn.Open(server.Url("/nothing"), {});
    EXPECT_FALSE(conn.GetSucceeded());
    EXPECT_EQ(conn.GetEndCode(), HttpEndCode::InProgress);
    EXPECT_EQ(conn.GetStatusCode(), 404);
    EXPECT_EQ(conn.GetTotalLength(), -1);
    EXPECT_TRUE(capture.Lines().empty()) << capture.All();
}

TEST(HttpConnectionTest, ExtensionFromUrlAndContentDisposition) {
    TestServer server;
    struct Case {
        const char* path;
        const char* disposition;  // "" = no header
        const char* extension;
    };
    const Case cases[] = {
        {"/download", "attachment; filename=Setup.zip", ".zip"},
        {"/Setup.exe", "", ".exe"},
        {"/", "", ""},
        {"/dir/", "", ""},
        {"/archive.tar.gz", "", ".gz"},
        {"/Setup%20v2.exe", "", ".exe"},
        {"/download.bin", "attachment;filename=\"Setup.msi\"", ".msi"},
        {"/Setup.exe", "attachment; filename=\"My Setup.zip\"", ".exe"},    // cut at the blank
        {"/Setup.exe", "attachment; filename=\"My.Setup v2.zip\"", ".Setup"},  // piece before the blank
        {"/Setup.exe", "attachment; FILENAME=Other.zip", ".exe"},            // case-sensitive key
        {"/Setup.exe", "attachment; filename=README", ".exe"},               // no '.'
        {"/a/..", "", ""},
    };
    for (const auto& c : cases) {
        TestServer::Response r = TestServer::Response::WithStatus(200, "x");
        if (*c.disposition != '\0') {
            r.headers = {{"Content-Disposition", c.disposition}};
        }
        server.SetDefaultHandler([r](const TestServer::Request&) { return r; });
        HttpConnection conn;
        conn.Open(server.Url(c.path), {});
        EXPECT_EQ(conn.GetExtension(), c.extension) << c.path << " / " << c.disposition;
    }
}

TEST(HttpConnectionTest, BodiesWithoutLengthOrCutShort) {
    TestServer server;
    TestServer::Response noLength = TestServer::Response::WithStatus(200, "some body");
    noLength.noContentLength = true;
    TestServer::Response chunked = TestServer::Response::WithStatus(200, Pattern(30000));
    chunked.chunked = true;
    chunked.chunkSize = 7000;
    TestServer::Response chunkedCut = chunked;
    chunkedCut.closeAfter = 10000;  // inside the second chunk
    TestServer::Response chunkedReset = chunkedCut;
    chunkedReset.reset = true;
    TestServer::Response shortBody = TestServer::Response::WithStatus(200, Pattern(300));
    shortBody.announcedLength = 1000;
    TestServer::Response reset = TestServer::Response::WithStatus(200, Pattern(50000));
    reset.closeAfter = 20000;
    reset.reset = true;
    TestServer::Response noLengthReset = TestServer::Response::WithStatus(200, Pattern(50000));
    noLengthReset.noContentLength = true;
    noLengthReset.closeAfter = 20000;
    noLengthReset.reset = true;
    server.SetResponse("/nolength", noLength);
    server.SetResponse("/chunked", chunked);
    server.SetResponse("/chunked-cut", chunkedCut);
    server.SetResponse("/chunked-reset", chunkedReset);
    server.SetResponse("/short", shortBody);
    server.SetResponse("/reset", reset);
    server.SetResponse("/nolength-reset", noLengthReset);
    // Chunk extensions, blanks before them, and trailer fields after the last chunk.
    server.SetRawHandler("/chunked-ext", [](const TestServer::Request&, TestServer::Connection& conn) {
        conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "5;name=value\r\nhello\r\n6 ; x=\"y\"\r\n world\r\n0;last\r\nX-Checksum: abc\r\nX-Other: 1\r\n\r\n");
    });
    // Every chunk whole, but the connection closes where the last (empty) chunk should be.
    server.SetRawHandler("/chunked-nolast", [](const TestServer::Request&, TestServer::Connection& conn) {
        conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
        conn.CloseAfter();
    });
    server.SetRawHandler("/chunked-bad", [](const TestServer::Request&, TestServer::Connection& conn) {
        conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n");
        conn.CloseAfter();
    });

    struct Case {
        const char* path;
        std::int64_t contentLength;
        std::int64_t totalLength;
        std::string body;  // what arrives (a prefix of it when bytes in flight may be lost)
        bool exact;        // false: bytes in flight may be lost (a reset)
        HttpEndCode endCode;
    };
    const Case cases[] = {
        // No announced length: read to the last chunk, or to the server's close.
        {"/nolength", -1, -1, "some body", true, HttpEndCode::BodyComplete},
        {"/chunked", -1, -1, Pattern(30000), true, HttpEndCode::BodyComplete},
        {"/chunked-ext", -1, -1, "hello world", true, HttpEndCode::BodyComplete},
        // A chunked body without its last chunk is cut short, wherever the close falls.
        {"/chunked-cut", -1, -1, Pattern(10000), true, HttpEndCode::ConnectionLost},
        {"/chunked-nolast", -1, -1, "hello", true, HttpEndCode::ConnectionLost},
        {"/chunked-reset", -1, -1, Pattern(10000), false, HttpEndCode::ConnectionLost},
        {"/chunked-bad", -1, -1, "hello", true, HttpEndCode::ResponseError},
        // A clean close before the announced end: every byte sent arrives, and the body is cut
        // short, not complete.
        {"/short", 1000, 1000, Pattern(300), true, HttpEndCode::ConnectionLost},
        // A reset breaks the stream: the connection was lost, with or without a length.
        {"/reset", 50000, 50000, Pattern(20000), false, HttpEndCode::ConnectionLost},
        {"/nolength-reset", -1, -1, Pattern(20000), false, HttpEndCode::ConnectionLost},
    };
    for (const auto& c : cases) {
        HttpConnection conn;
        const std::string body = Fetch(conn, server.Url(c.path));
        EXPECT_TRUE(conn.GetSucceeded()) << c.path;
        EXPECT_EQ(conn.GetContentLength(), c.contentLength) << c.path;
        EXPECT_EQ(conn.GetTotalLength(), c.totalLength) << c.path;
        EXPECT_LE(body.size(), c.body.size()) << c.path;
        EXPECT_TRUE(body == c.body.substr(0, body.size())) << c.path;
        if (c.exact) {
            EXPECT_EQ(body.size(), c.body.size()) << c.path;
        }
        EXPECT_EQ(conn.GetEndCode(), c.endCode) << c.path;
        // Without a known whole the progress stays 0, never NaN or beyond 1.
        EXPECT_DOUBLE_EQ(conn.GetProgress(), c.contentLength < 0 ? 0.0 : static_cast<double>(body.size()) / 
                                                                            static_cast<double>(c.contentLength))
            << c.path;
        EXPECT_EQ(conn.GetOutputPosition(), static_cast<std::int64_t>(body.size())) << c.path;
    }
}

TEST(HttpConnectionTest, WholeBodiesLeaveTheConnectionReusable) {
    // A body read to its framed end (length or last chunk) leaves the connection for the next
    // request; one ended by the close, cut short or left unread does not, and the next request
    // opens a new one.
    TestServer server;
    TestServer::Response chunked = TestServer::Response::WithStatus(200, Pattern(20000));
    chunked.chunked = true;
    TestServer::Response noLength = TestServer::Response::WithStatus(200, Pattern(20000));
    noLength.noContentLength = true;
    server.SetResponse("/chunked", chunked);
    server.SetResponse("/nolength", noLength);
    server.ServeFile("/file", Pattern(20000));
    server.SetResponse("/missing", TestServer::Response::WithStatus(404, Pattern(5000)));

    HttpConnection conn;
    EXPECT_EQ(Fetch(conn, server.Url("/chunked")), Pattern(20000));
    EXPECT_EQ(Fetch(conn, server.Url("/file")), Pattern(20000));
    EXPECT_EQ(Fetch(conn, server.Url("/chunked")), Pattern(20000));
    EXPECT_EQ(server.ConnectionCount(), 1);
    EXPECT_EQ(Fetch(conn, server.Url("/nolength")), Pattern(20000));
    EXPECT_EQ(Fetch(conn, server.Url("/file")), Pattern(20000));
    EXPECT_EQ(server.ConnectionCount(), 2);
    // A 404 whose page nobody reads, then a download stopped after its first chunk.
    conn.Open(server.Url("/missing"), {});
    EXPECT_FALSE(conn.GetSucceeded());
    EXPECT_EQ(Fetch(conn, server.Url("/file")), Pattern(20000));
    conn.Open(server.Url("/chunked"), {});
    std::ostringstream first;
    ASSERT_TRUE(conn.HasMoreData());
    EXPECT_GT(conn.ReadChunk(first), 0);
    EXPECT_EQ(Fetch(conn, server.Url("/file")), Pattern(20000));
    EXPECT_EQ(conn.GetEndCode(), HttpEndCode::BodyComplete);
    EXPECT_EQ(server.ConnectionCount(), 4);
}

TEST(HttpConnectionTest, BodyLimit) {
    TestServer server;
    server.ServeFile("/file", Pattern(5000));
    TestServer::Response chunked = TestServer::Response::WithStatus(200, Pattern(5000));
    chunked.chunked = true;
    chunked.chunkSize = 1000;
    TestServer::Response endless;
    endless.endless = true;  // no length: ends only when the client goes away
    TestServer::Response endlessChunked = endless;
    endlessChunked.chunked = true;
    server.SetResponse("/chunked", chunked);
    server.SetResponse("/endless", endless);
    server.SetResponse("/endless-chunked", endlessChunked);

    struct Case {
        const char* path;
        std::int64_t limit;
        bool succeeded;
        HttpEndCode endCode;
        const char* logLine;  // "" = none
    };
    const Case cases[] = {
        {"/file", 5000, true, HttpEndCode::BodyComplete, ""},
        {"/chunked", 5000, true, HttpEndCode::BodyComplete, ""},
        {"/file", -1, true, HttpEndCode::BodyComplete, ""},
        // The Content-Length tells up front: refused before any body byte is read.
        {"/file", 4999, false, HttpEndCode::Refused, "Answer of 5000 bytes refused (limit 4999 bytes): http://"},
        // Without a length the bytes are counted; an endless body is refused, not read forever.
        {"/chunked", 4999, true, HttpEndCode::Refused, "Answer longer than 4999 bytes refused: http://"},
        {"/endless", 100000, true, HttpEndCode::Refused, "Answer longer than 100000 bytes refused: http://"},
        {"/endless-chunked", 100000, true, HttpEndCode::Refused, "Answer longer than 100000 bytes refused: http://"},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        HttpConnection conn;
        conn.SetBodyLimit(c.limit);
        const std::string body = Fetch(conn, server.Url(c.path));
        EXPECT_EQ(conn.GetSucceeded(), c.succeeded) << c.path << " " << c.limit;
        EXPECT_EQ(conn.GetEndCode(), c.endCode) << c.path << " " << c.limit;
        EXPECT_LE(static_cast<std::int64_t>(body.size()), c.limit < 0 ? 5000 : c.limit) << c.path;
        if (*c.logLine != '\0') {
            EXPECT_TRUE(capture.Contains(c.logLine)) << c.path << "\n" << capture.All();
        } else {
            EXPECT_TRUE(capture.Lines().empty()) << c.path << "\n" << capture.All();
        }
        // The connection is usable for the next request.
        conn.SetBodyLimit(-1);
        EXPECT_EQ(Fetch(conn, server.Url("/file")), Pattern(5000)) << c.path;
    }
}

TEST(HttpConnectionTest, CleanCloseBeforeTheAnnouncedLengthIsALostConnectionWhereverItFalls) {
    // The close falls at the start, inside and on the edges of the stream's 4 KiB fills and of
    // 8 KiB chunks, one byte short of the end, or (control) after the last byte.
    const std::string whole = Pattern(40000);
    const std::uint64_t cuts[] = {0, 1, 4095, 4096, 4097, 8191, 8192, 8193, 16384, 30000, 38999, 39000, 40000};
    TestServer server;
    server.ServeFile("/whole", whole);
    for (const std::int64_t offset : {std::int64_t{0}, std::int64_t{1000}}) {
        const std::uint64_t bodySize = whole.size() - static_cast<std::uint64_t>(offset);
        for (const std::uint64_t cut : cuts) {
            const std::string where = "offset " + std::to_string(offset) + ", close after " + std::to_string(cut);
            TestServer::Response shape;
            shape.closeAfter = cut;
            server.ServeFile("/cut", whole, shape);
            HttpConnection conn;
            conn.SetResumeOffset(offset);
            conn.Open(server.Url("/cut"), {});
            ASSERT_TRUE(conn.GetSucceeded()) << where;
            // The output already holds the bytes before the offset, as a resumed file does.
            std::ostringstream out(std::string(static_cast<std::size_t>(offset), 'X'), std::ios::ate);
            int zeros = 0;
            while (conn.HasMoreData()) {
                zeros += conn.ReadChunk(out) == 0 ? 1 : 0;
            }
            const std::uint64_t received = std::min(cut, bodySize);
            const bool complete = cut >= bodySize;
            EXPECT_EQ(conn.GetEndCode(), complete ? HttpEndCode::BodyComplete : HttpEndCode::ConnectionLost) << where;
            EXPECT_EQ(zeros, complete ? 0 : 1) << where << ": the end shows as one empty chunk";
            EXPECT_TRUE(out.str().substr(static_cast<std::size_t>(offset)) == whole.substr(static_cast<std::size_t>(offset), received))
                << where;
            // Without a chunk the fresh connection's position stays at 0.
            const std::int64_t position = received > 0 ? offset + static_cast<std::int64_t>(received) : 0;
            EXPECT_EQ(conn.GetOutputPosition(), position) << where;
            EXPECT_DOUBLE_EQ(conn.GetProgress(), static_cast<double>(position) / static_cast<double>(whole.size())) << where;

            // The connection is usable for the next request.
            conn.SetResumeOffset(0);
            EXPECT_TRUE(Fetch(conn, server.Url("/whole")) == whole) << where;
            EXPECT_EQ(conn.GetEndCode(), HttpEndCode::BodyComplete) << where;
        }
    }
}

TEST(HttpConnectionTest, CleanCloseFollowedAtOnceByTheNextRequestOnTheSameConnection) {
    // The downloader stops at the empty chunk without asking HasMoreData again; its next
    // request on the same connection must get through on the first try.
    const std::string whole = Pattern(40000);
    TestServer server;
    TestServer::Response shape;
    shape.closeAfter = 8192;
    server.ServeFile("/cut", whole, shape);
    server.ServeFile("/whole", whole);
    HttpConnection conn;
    conn.Open(server.Url("/cut"), {});
    std::ostringstream out;
    std::int64_t n = 1;
    while (n > 0 && conn.HasMoreData()) {
        n = conn.ReadChunk(out);
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(out.str().size(), 8192u);
    LogCapture capture;
    conn.SetResumeOffset(8192);
    conn.Open(server.Url("/whole"), {});
    EXPECT_TRUE(conn.GetSucceeded()) << capture.All();
    EXPECT_EQ(conn.GetStatusCode(), 206);
    EXPECT_TRUE(capture.Lines().empty()) << capture.All();
    EXPECT_EQ(server.ConnectionCount(), 2);
}

TEST(HttpConnectionTest, TricklingBodyGivesChunksAsTheBytesArrive) {
    // One byte every 5 ms: waiting for a full 8192-byte chunk would take about 41 s.
    const std::string whole = Pattern(20000);
    TestServer server;
    TestServer::Response trickle = TestServer::Response::WithStatus(200, whole);
    trickle.trickleMs = 5;
    server.SetResponse("/trickle", trickle);
    HttpConnection conn;
    conn.Open(server.Url("/trickle"), {});
    ASSERT_TRUE(conn.GetSucceeded());
    std::ostringstream out;
    std::int64_t total = 0;
    int chunks = 0;
    const auto start = std::chrono::steady_clock::now();
    while (total < 40 && conn.HasMoreData()) {
        const std::int64_t n = conn.ReadChunk(out);
        ASSERT_GT(n, 0);
        total += n;
        ++chunks;
        EXPECT_EQ(conn.GetOutputPosition(), total);
        EXPECT_DOUBLE_EQ(conn.GetProgress(), static_cast<double>(total) / 20000.0);
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(out.str() == whole.substr(0, static_cast<std::size_t>(total)));
    // About 0.2 s for 40 bytes; the bound only tells "as they arrive" from "a full buffer".
    EXPECT_LT(seconds, 10.0);
    std::printf("%lld trickled bytes in %d chunks, %.2f s\n", static_cast<long long>(total), chunks, seconds);
}

TEST(HttpConnectionTest, ChunksAreAtMost8192Bytes) {
    TestServer server;
    const std::string whole = Pattern(20000);
    server.ServeFile("/big", whole);
    HttpConnection conn;
    conn.Open(server.Url("/big"), {});
    std::ostringstream out;
    std::int64_t total = 0;
    while (conn.HasMoreData()) {
        const std::int64_t n = conn.ReadChunk(out);
        EXPECT_GT(n, 0);
        EXPECT_LE(n, 8192);
        total += n;
        EXPECT_EQ(conn.GetOutputPosition(), total);
        EXPECT_DOUBLE_EQ(conn.GetProgress(), static_cast<double>(total) / 20000.0);
    }
    EXPECT_EQ(total, 20000);
    EXPECT_EQ(out.str(), whole);
    EXPECT_EQ(conn.GetOutputPosition(), 20000);
    EXPECT_DOUBLE_EQ(conn.GetProgress(), 1.0);
}

TEST(HttpConnectionTest, ReadIntoTheCallersMemoryGivesTheBodyAndItsEndAsReadChunkDoes) {
    // Each framing, whole or cut, read into a buffer smaller and larger than the session's
    // pieces; resumed bodies count the output position from the offset.
    const std::string whole = Pattern(300000);
    struct Case {
        const char* name;
        bool chunked;
        bool noContentLength;
        std::uint64_t closeAfter;  // 0 = never
        std::int64_t offset;
        std::size_t bufferSize;
        HttpEndCode end;
    };
    const Case cases[] = {
        {"length", false, false, 0, 0, 3000, HttpEndCode::BodyComplete},
        {"length, large buffer", false, false, 0, 0, 1 << 20, HttpEndCode::BodyComplete},
        {"length, resumed", false, false, 0, 1000, 65536, HttpEndCode::BodyComplete},
        {"length, cut", false, false, 100000, 0, 65536, HttpEndCode::ConnectionLost},
        {"chunked", true, false, 0, 0, 3000, HttpEndCode::BodyComplete},
        {"until close", false, true, 0, 0, 65536, HttpEndCode::BodyComplete},
    };
    TestServer server;
    server.ServeFile("/whole", whole);
    for (const Case& c : cases) {
        TestServer::Response shape;
        shape.chunked = c.chunked;
        shape.noContentLength = c.noContentLength;
        shape.keepAlive = !c.noContentLength;
        if (c.closeAfter > 0) shape.closeAfter = c.closeAfter;
        server.ServeFile("/body", whole, shape);
        HttpConnection conn;
        conn.SetResumeOffset(c.offset);
        conn.Open(server.Url("/body"), {});
        ASSERT_TRUE(conn.GetSucceeded()) << c.name;
        std::string received;
        std::vector<char> buffer(c.bufferSize);
        for (;;) {
            const std::int64_t n = conn.ReadInto(buffer.data(), buffer.size());
            ASSERT_LE(n, static_cast<std::int64_t>(buffer.size())) << c.name;
            if (n == 0) break;
            received.append(buffer.data(), static_cast<std::size_t>(n));
            EXPECT_EQ(conn.GetOutputPosition(), c.offset + static_cast<std::int64_t>(received.size())) << c.name;
        }
        EXPECT_FALSE(conn.HasMoreData()) << c.name;
        EXPECT_EQ(conn.GetEndCode(), c.end) << c.name;
        const auto offset = static_cast<std::size_t>(c.offset);
        const std::size_t expected = c.closeAfter > 0 ? static_cast<std::size_t>(c.closeAfter) : whole.size() - offset;
        EXPECT_EQ(received.size(), expected) << c.name;
        EXPECT_TRUE(received == whole.substr(offset, expected)) << c.name;
        if (c.end == HttpEndCode::BodyComplete && !c.noContentLength && !c.chunked) {
            EXPECT_DOUBLE_EQ(conn.GetProgress(), 1.0) << c.name;
        }
        // The connection is usable for the next request.
        conn.SetResumeOffset(0);
        EXPECT_TRUE(Fetch(conn, server.Url("/whole")) == whole) << c.name;
    }
}

TEST(HttpConnectionTest, RedirectsAreFollowed) {
    TestServer server;
    TestServer other;
    server.ServeFile("/cdn/blob", "payload");
    other.ServeFile("/elsewhere/file", "payload");
    server.SetResponse("/gone", TestServer::Response::WithStatus(404));

    struct Case {
        int status;
        std::string location;
        std::string finalUrl;  // logged as "Redirected to "
        int connections;       // a redirect body is read away, so one server keeps its connection
    };
    const std::string here = server.Url("/cdn/blob");
    const std::vector<Case> cases = {
        {301, "/cdn/blob", here, 1},
        {302, "blob", server.Url("/dl/blob"), 1},  // relative to the current URL
        {303, here, here, 1},
        {307, "//" + server.HostPort() + "/cdn/blob", here, 1},
        {308, other.Url("/elsewhere/file"), other.Url("/elsewhere/file"), 1},
    };
    server.ServeFile("/dl/blob", "payload");
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.status) + " to " + c.location;
        server.SetResponse("/dl/Setup.exe", Redirect(c.status, c.location, "<html>moved</html>"));
        server.ClearRequests();
        other.ClearRequests();
        const int connectionsBefore = server.ConnectionCount() + other.ConnectionCount();

        LogCapture capture({"web"});
        HttpConnection conn;
        EXPECT_EQ(Fetch(conn, server.Url("/dl/Setup.exe")), "payload") << what;
        EXPECT_TRUE(conn.GetSucceeded()) << what;
        EXPECT_EQ(conn.GetStatusCode(), 200) << what;
        EXPECT_EQ(conn.GetEndCode(), HttpEndCode::BodyComplete) << what;
        EXPECT_EQ(conn.GetExtension(), ".exe") << what << ": the name comes from the link";
        EXPECT_EQ(server.RequestCount() + other.RequestCount(), 2u) << what;
        EXPECT_TRUE(capture.Contains("| info   | Redirected to " + c.finalUrl + "\n")) << what << "\n" << capture.All();
        EXPECT_EQ(server.ConnectionCount() + other.ConnectionCount() - connectionsBefore,
                  c.connections + (c.status == 308 ? 1 : 0))
            << what;
    }

    // A redirect to a missing resource ends like the missing resource itself.
    server.SetResponse("/old", Redirect(302, "/gone"));
    HttpConnection conn;
    conn.Open(server.Url("/old"), {});
    EXPECT_FALSE(conn.GetSucceeded());
    EXPECT_EQ(conn.GetStatusCode(), 404);
    EXPECT_EQ(conn.GetEndCode(), HttpEndCode::InProgress);

    // A redirect page that trickles is not waited for: its connection is dropped instead.
    TestServer::Response slow = Redirect(302, "/cdn/blob", std::string(1000, 's'));
    slow.trickleMs = 50;
    server.SetResponse("/slow", slow);
    const int connectionsBefore = server.ConnectionCount();
    HttpConnection fresh;
    EXPECT_EQ(Fetch(fresh, server.Url("/slow")), "payload");
    EXPECT_EQ(server.ConnectionCount() - connectionsBefore, 2);

    // A redirect without a Location is an answer like any other 3xx: not accepted.
    server.SetResponse("/nowhere", TestServer::Response::WithStatus(302, "moved"));
    conn.Open(server.Url("/nowhere"), {});
    EXPECT_FALSE(conn.GetSucceeded());
    EXPECT_EQ(conn.GetStatusCode(), 302);
}

TEST(HttpConnectionTest, RedirectChainsAndTheTargetsWeRefuse) {
    TestServer server;
    server.ServeFile("/final", "payload");
    // /hop/N redirects to /hop/N-1; /hop/0 to /final: /hop/N is N+1 redirects away.
    for (int i = 0; i <= 6; ++i) {
        server.SetResponse("/hop/" + std::to_string(i),
                           Redirect(302, i == 0 ? "/final" : "/hop/" + std::to_string(i - 1), std::string(100000, 'm')));
    }
    server.SetResponse("/loop", Redirect(301, "/loop"));
    server.SetResponse("/ftp", Redirect(301, "ftp://" + server.HostPort() + "/final"));
    server.SetResponse("/file", Redirect(301, "file:///etc/passwd"));
    server.SetResponse("/bad", Redirect(301, "http://[::1"));

    struct Case {
        std::string path;
        std::size_t requests;
        HttpEndCode endCode;
        const char* logLine;
    };
    const std::vector<Case> cases = {
        {"/hop/4", 6, HttpEndCode::BodyComplete, ""},  // 5 redirects: followed
        {"/hop/5", 6, HttpEndCode::Refused, "Redirect refused (more than 5 redirects): http://"},
        {"/loop", 6, HttpEndCode::Refused, "Redirect refused (more than 5 redirects): http://"},
        {"/ftp", 1, HttpEndCode::Refused, "Redirect refused (not an http or https target): http://"},
        {"/file", 1, HttpEndCode::Refused, "Redirect refused (not an http or https target): http://"},
        {"/bad", 1, HttpEndCode::Refused, "Redirect refused (unreadable location): http://"},
    };
    for (const auto& c : cases) {
        server.ClearRequests();
        LogCapture capture;
        HttpConnection conn;
        const std::string body = Fetch(conn, server.Url(c.path));
        EXPECT_EQ(conn.GetEndCode(), c.endCode) << c.path;
        EXPECT_EQ(server.RequestCount(), c.requests) << c.path;
        if (c.endCode == HttpEndCode::Refused) {
            EXPECT_FALSE(conn.GetSucceeded()) << c.path;
            EXPECT_EQ(body, "") << c.path << ": a redirect's body is never handed out";
            EXPECT_TRUE(capture.Contains(c.logLine)) << c.path << "\n" << capture.All();
        } else {
            EXPECT_EQ(body, "payload") << c.path;
            EXPECT_TRUE(capture.Lines().empty()) << c.path << "\n" << capture.All();
        }
    }
}

TEST(HttpConnectionTest, ResumeAfterARedirectAsksTheFinalLocationForTheRange) {
    TestServer server;
    const std::string whole = Pattern(1500);
    TestServer::Response named;
    named.headers = {{"Content-Disposition", "attachment; filename=Setup.msi"}};
    server.ServeFile("/cdn/blob", whole, named);
    server.SetResponse("/download", Redirect(307, "/cdn/blob?token=1"));

    HttpConnection conn;
    conn.SetResumeOffset(1000);
    EXPECT_TRUE(Fetch(conn, server.Url("/download")) == whole.substr(1000));
    EXPECT_EQ(conn.GetStatusCode(), 206);
    EXPECT_EQ(conn.GetContentLength(), 500);
    EXPECT_EQ(conn.GetTotalLength(), 1500);
    EXPECT_EQ(conn.GetExtension(), ".msi") << "Content-Disposition of the final answer";
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/download");
    EXPECT_EQ(requests[1].target, "/cdn/blob?token=1");
    for (const auto& request : requests) {
        EXPECT_EQ(request.HeaderCount("Range"), 1) << request.target;
        EXPECT_EQ(request.Header("Range"), "bytes=1000-") << request.target;
    }
}

TEST(HttpConnectionTest, CredentialsStayWithTheirOwnHost) {
    // The user information of the link authenticates at its own host: a relative redirect keeps
    // it, a redirect to another host does not carry it there.
    TestServer server;
    TestServer other;
    other.ServeFile("/file", "payload");
    server.ServeFile("/file", "payload");
    server.SetResponse("/local", Redirect(302, "/file"));
    server.SetResponse("/away", Redirect(302, other.Url("/file")));

    LogCapture capture({"web"});
    HttpConnection conn;
    EXPECT_EQ(Fetch(conn, "http://alice:s3cr3t@" + server.HostPort() + "/local"), "payload");
    EXPECT_EQ(server.LastRequest()->Header("Authorization"), "Basic " + Base64("alice:s3cr3t"));
    EXPECT_TRUE(capture.Contains("Redirected to http://alice@" + server.HostPort() + "/file")) << capture.All();
    EXPECT_EQ(Fetch(conn, "http://alice:s3cr3t@" + server.HostPort() + "/away"), "payload");
    ASSERT_TRUE(other.LastRequest());
    EXPECT_FALSE(other.LastRequest()->HasHeader("Authorization"));
    EXPECT_EQ(capture.All().find("s3cr3t"), std::string::npos);
}

TEST(HttpConnectionTest, RefusedConnectionAndBadUrl) {
    const Velmora::TestSupport::ClosedPort closed;
    const std::uint16_t port = closed.Port();
    LogCapture capture;
    HttpConnection conn;
    conn.Open("http://user:secret@127.0.0.1:" + std::to_string(port) + "/x", {});
    EXPECT_FALSE(conn.GetSucceeded());
    EXPECT_EQ(conn.GetEndCode(), HttpEndCode::ConnectFailed);
    EXPECT_TRUE(capture.Contains("Error connecting to http://user@127.0.0.1:" + std::to_string(port) + "/x: "))
        << capture.All();
    EXPECT_EQ(capture.All().find("secret"), std::string::npos);

    EXPECT_THROW(conn.Open("http://127.0.0.1:notaport/x", {}), Poco::SyntaxException);
    // Hosts with characters outside RFC 3986 are bad URLs too: nothing is sent anywhere.
    for (const char* url : {"http://ev il.example/x", "http://a]b/x", "http://a[b]/x", "ev il.example/x"}) {
        EXPECT_THROW(conn.Open(url, {}), Poco::SyntaxException) << url;
    }
}

TEST(HttpConnectionTest, CredentialsFromUserInformationNeverLogThePassword) {
    TestServer server;
    server.ServeFile("/private", "ok");
    LogCapture capture({"web"});
    HttpConnection conn;
    const std::string url = "http://alice:s3cr3t@" + server.HostPort() + "/private";
    EXPECT_EQ(Fetch(conn, url), "ok");
    ASSERT_TRUE(server.LastRequest());
    EXPECT_EQ(server.LastRequest()->Header("Authorization"), "Basic " + Base64("alice:s3cr3t"));
    EXPECT_TRUE(capture.Contains("Authenticate with alice")) << capture.All();
    EXPECT_TRUE(capture.Contains("Request URI: http://alice@" + server.HostPort() + "/private")) << capture.All();
    EXPECT_TRUE(capture.Contains("Response Header: HTTP/1.1 200 OK")) << capture.All();
    EXPECT_EQ(capture.All().find("s3cr3t"), std::string::npos) << capture.All();

    // User name without ':' gives an empty password.
    Fetch(conn, "http://bob@" + server.HostPort() + "/private");
    EXPECT_EQ(server.LastRequest()->Header("Authorization"), "Basic " + Base64("bob:"));
}

TEST(HttpConnectionTest, RequestTargetIsEncodedOnce) {
    TestServer server;
    struct Case {
        std::string path;    // as given in the URL
        std::string target;  // as it must reach the server
    };
    const Case cases[] = {
        {"/api/resources/soft/A;B;C/windows/latest", "/api/resources/soft/A%3BB%3BC/windows/latest"},
        {"/a,b", "/a%2Cb"},
        {"/My%20Setup%25.exe", "/My%20Setup%25.exe"},
        {"/d/x?name=a%20b&v=1", "/d/x?name=a%20b&v=1"},
        {"/%C3%A9t%C3%A9.zip", "/%C3%A9t%C3%A9.zip"},
        {"", "/"},
    };
    for (const auto& c : cases) {
        HttpConnection conn;
        conn.Open(server.BaseUrl() + c.path, {});
        ASSERT_TRUE(server.LastRequest());
        EXPECT_EQ(server.LastRequest()->target, c.target) << c.path;
    }
}

TEST(HttpConnectionTest, StalledBodyEndsAfterTheSocketTimeout) {
    TestServer server;
    TestServer::Response stall = TestServer::Response::WithStatus(200, Pattern(100000));
    stall.stallAfter = 30000;
    stall.stallMs = 60000;
    server.SetResponse("/stall", stall);
    HttpConnection conn;
    conn.Open(server.Url("/stall"), {});
    ASSERT_TRUE(conn.GetSucceeded());
    std::ostringstream out;
    const auto start = std::chrono::steady_clock::now();
    while (conn.HasMoreData()) {
        conn.ReadChunk(out);
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(conn.GetEndCode(), HttpEndCode::ConnectionLost);
    EXPECT_LE(out.str().size(), 30000u);
    // The 10 s socket timeout, not the library's 60 s default, ends the wait.
    EXPECT_GT(seconds, 9.0);
    EXPECT_LT(seconds, 30.0);
    std::printf("stalled body ended after %.2f s\n", seconds);
}
