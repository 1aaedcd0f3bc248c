// HttpConnection against the real test server on 127.0.0.1: schemes, session reuse, Range,
// 206/416, Content-Disposition, bodies that end early, trickle or never end, credentials, target
// encoding.

#include <gtest/gtest.h>

#include <Poco/Base64Encoder.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "HttpConnection.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"

using Velmora::TestSupport::LogCapture;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::TestServer;
using Velmora::UpdateManager::HttpConnection;
using Velmora::UpdateManager::HttpEndCode;

namespace {

std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        s[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    return s;
}

// Opens `url` and reads the whole body into a string; returns the body.
std::string Fetch(HttpConnection& conn, const std::string& url, const HttpConnection::Headers& headers = {}) {
    conn.Open(url, headers);
    std::ostringstream body;
    while (conn.GetSucceeded() && conn.HasMoreData()) {
        conn.ReadChunk(body);
    }
    return body.str();
}

// A port nothing listens on (a server that has just gone away).
std::uint16_t ClosedPort() {
    TestServer gone;
    return gone.Port();
}

std::string Base64(const std::string& text) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder << text;
    encoder.close();
    return out.str();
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
    TestServer::Response chunked = TestServer::Response::WithStatus(200, Pattern(3000));
    chunked.chunked = true;
    TestServer::Response shortBody = TestServer::Response::WithStatus(200, Pattern(300));
    shortBody.announcedLength = 1000;
    TestServer::Response reset = TestServer::Response::WithStatus(200, Pattern(50000));
    reset.closeAfter = 20000;
    reset.reset = true;
    server.SetResponse("/nolength", noLength);
    server.SetResponse("/chunked", chunked);
    server.SetResponse("/short", shortBody);
    server.SetResponse("/reset", reset);

    struct Case {
        const char* path;
        std::int64_t contentLength;
        std::size_t bodySize;
        bool exact;  // false: bytes in flight may be lost (a reset)
        HttpEndCode endCode;
    };
    const Case cases[] = {
        // No announced length: the body is read to its end.
        {"/nolength", -1, 9, true, HttpEndCode::BodyComplete},
        {"/chunked", -1, 3000, true, HttpEndCode::BodyComplete},
        // A clean close before the announced end: every byte sent arrives, and the body is cut
        // short, not complete.
        {"/short", 1000, 300, true, HttpEndCode::ConnectionLost},
        // A reset breaks the stream: the connection was lost.
        {"/reset", 50000, 20000, false, HttpEndCode::ConnectionLost},
    };
    for (const auto& c : cases) {
        HttpConnection conn;
        const std::string body = Fetch(conn, server.Url(c.path));
        EXPECT_TRUE(conn.GetSucceeded()) << c.path;
        EXPECT_EQ(conn.GetContentLength(), c.contentLength) << c.path;
        EXPECT_LE(body.size(), c.bodySize) << c.path;
        if (c.exact) {
            EXPECT_EQ(body.size(), c.bodySize) << c.path;
        }
        EXPECT_EQ(conn.GetEndCode(), c.endCode) << c.path;
        EXPECT_FALSE(std::isnan(conn.GetProgress())) << c.path;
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

TEST(HttpConnectionTest, RedirectIsNotFollowed) {
    TestServer server;
    TestServer::Response moved = TestServer::Response::WithStatus(302, "moved");
    moved.headers = {{"Location", "/elsewhere"}};
    server.SetResponse("/old", moved);
    HttpConnection conn;
    EXPECT_EQ(Fetch(conn, server.Url("/old")), "moved");
    EXPECT_TRUE(conn.GetSucceeded());
    EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(HttpConnectionTest, RefusedConnectionAndBadUrl) {
    const std::uint16_t port = ClosedPort();
    LogCapture capture;
    HttpConnection conn;
    conn.Open("http://user:secret@127.0.0.1:" + std::to_string(port) + "/x", {});
    EXPECT_FALSE(conn.GetSucceeded());
    EXPECT_EQ(conn.GetEndCode(), HttpEndCode::ConnectFailed);
    EXPECT_TRUE(capture.Contains("Error connecting to http://user@127.0.0.1:" + std::to_string(port) + "/x: "))
        << capture.All();
    EXPECT_EQ(capture.All().find("secret"), std::string::npos);

    EXPECT_THROW(conn.Open("http://127.0.0.1:notaport/x", {}), Poco::SyntaxException);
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
