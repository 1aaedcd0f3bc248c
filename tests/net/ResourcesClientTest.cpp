// The resources request URL and HttpConnection::GetResources against the test server: grouped
// ids, JSON answers with and without a length, and every failure with its log line.

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <chrono>

#include "net/HttpConnection.h"
#include "net/ResourcesUrl.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"

using Velmora::TestSupport::LogCapture;
using Velmora::TestSupport::TestServer;
using Velmora::UpdateManager::BuildResourcesUrl;
using Velmora::UpdateManager::HttpConnection;
using Velmora::UpdateManager::HttpEndCode;

namespace {

const char* const kInterrupted = "Failed to get resources, connection interrupted.";
const char* const kInvalidJson = "Invalid json format Response: ";
const char* const kTooLong = " refused";

TestServer::Response Json(const std::string& body) {
    TestServer::Response r = TestServer::Response::WithStatus(200, body);
    r.headers = {{"Content-Type", "application/json"}};
    return r;
}

}  // namespace

TEST(ResourcesUrlTest, PiecesInOrder) {
    struct Case {
        std::string server;
        std::string type;
        std::vector<std::string> ids;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"updates.test", "soft", {"ABC-123"}, "updates.test/api/resources/soft/ABC-123/windows/latest"},
        {"https://updates.test:8443", "soft", {"A", "B", "C"},
         "https://updates.test:8443/api/resources/soft/A;B;C/windows/latest"},
        {"127.0.0.1:8080", "firmware", {}, "127.0.0.1:8080/api/resources/firmware//windows/latest"},
        {"h", "soft", {"x y", "a%b"}, "h/api/resources/soft/x y;a%b/windows/latest"},  // nothing escaped here
        // A server written with a closing slash (or several) is the same server.
        {"http://updates.test/", "soft", {"ABC-123"}, "http://updates.test/api/resources/soft/ABC-123/windows/latest"},
        {"https://updates.test:8443/mirror//", "soft", {"A"},
         "https://updates.test:8443/mirror/api/resources/soft/A/windows/latest"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildResourcesUrl(c.server, c.type, c.ids, "windows", "latest"), c.expected);
    }
}

TEST(ResourcesClientTest, OneRequestPerGroupOverOneConnection) {
    TestServer server;
    server.SetResponse("/api/resources/soft/A%3BB%3BC/windows/latest",
                       Json(R"({"resources":[{"product_sku":"A","version":"1.2"},{"product_id":"B"},{"product_id":"C"}],"extra":1})"));
    server.SetResponse("/api/resources/firmware/F/windows/latest", Json(R"({"resources":{"x":{"product_id":"F"}}})"));

    HttpConnection conn;
    LogCapture capture;
    boost::property_tree::ptree soft;
    ASSERT_TRUE(conn.GetResources(BuildResourcesUrl(server.HostPort(), "soft", {"A", "B", "C"}, "windows", "latest"),
                                  soft, {}));
    EXPECT_EQ(soft.get_child("resources").size(), 3u);
    EXPECT_EQ(soft.get_child("resources").front().second.get<std::string>("version"), "1.2");

    boost::property_tree::ptree firmware;
    ASSERT_TRUE(conn.GetResources(BuildResourcesUrl(server.HostPort(), "firmware", {"F"}, "windows", "latest"),
                                  firmware, {}));
    EXPECT_EQ(firmware.get<std::string>("resources.x.product_id"), "F");

    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/resources/soft/A%3BB%3BC/windows/latest");
    EXPECT_EQ(requests[1].target, "/api/resources/firmware/F/windows/latest");
    EXPECT_FALSE(requests[0].HasHeader("Range"));
    EXPECT_TRUE(capture.Lines().empty()) << capture.All();
}

TEST(ResourcesClientTest, AnswersWithAndWithoutALengthParse) {
    const std::string items = R"({"resources":[{"product_sku":"A","version":"1.2"}]})";
    TestServer server;
    TestServer::Response chunked = Json(items);
    chunked.chunked = true;
    chunked.chunkSize = 7;
    TestServer::Response untilClose = Json(items);
    untilClose.noContentLength = true;
    TestServer::Response moved = TestServer::Response::WithStatus(302, "<html>moved</html>");
    moved.headers = {{"Location", "/chunked"}};
    server.SetResponse("/length", Json(items));
    server.SetResponse("/chunked", chunked);
    server.SetResponse("/close", untilClose);
    server.SetResponse("/moved", moved);
    // Just under the limit of 1 MiB.
    TestServer::Response large = Json(R"({"resources":[)" + std::string(1024 * 1024 - 16, ' ') + "]}");
    large.chunked = true;
    server.SetResponse("/large", large);

    for (const char* path : {"/length", "/chunked", "/close", "/moved"}) {
        HttpConnection conn;
        LogCapture capture;
        boost::property_tree::ptree answer;
        ASSERT_TRUE(conn.GetResources(server.Url(path), answer, {})) << path << "\n" << capture.All();
        EXPECT_EQ(answer.get<std::string>("resources..version"), "1.2") << path;
        EXPECT_TRUE(capture.Lines().empty()) << path << "\n" << capture.All();
    }
    HttpConnection conn;
    boost::property_tree::ptree answer;
    EXPECT_TRUE(conn.GetResources(server.Url("/large"), answer, {}));

    // A body of {} is an answer without "resources".
    server.SetResponse("/r", Json("{}"));
    LogCapture capture;
    EXPECT_TRUE(conn.GetResources(server.Url("/r"), answer, {}));
    EXPECT_FALSE(answer.get_child_optional("resources"));
    EXPECT_TRUE(capture.Lines().empty()) << capture.All();
}

TEST(ResourcesClientTest, FailuresAndTheirLogLines) {
    TestServer server;
    TestServer::Response chunkedCut = Json(std::string(R"({"resources":[)") + std::string(20000, ' ') + "]}");
    chunkedCut.chunked = true;
    chunkedCut.closeAfter = 10000;
    // Answers beyond 1 MiB: by their length, or counted (the endless ones show that the client
    // stops reading: the call returns).
    TestServer::Response huge = Json(std::string(R"({"resources":[)") + std::string(2 * 1024 * 1024, ' ') + "]}");
    TestServer::Response hugeChunked = huge;
    hugeChunked.chunked = true;
    TestServer::Response endless = Json("");
    endless.endless = true;
    TestServer::Response endlessChunked = endless;
    endlessChunked.chunked = true;
    TestServer::Response reset = Json(std::string(R"({"resources":[)") + std::string(40000, ' ') + "]}");
    reset.closeAfter = 20000;
    reset.reset = true;
    TestServer::Response cutClean = Json(R"({"resources":[{"product_id":"A"}]})");
    cutClean.closeAfter = 10;
    // A longer answer closed on the edge of an 8 KiB chunk.
    TestServer::Response cutOnEdge = Json(std::string(R"({"resources":[)") + std::string(20000, ' ') + "]}");
    cutOnEdge.closeAfter = 8192;
    server.SetResponse("/empty", Json(""));
    server.SetResponse("/garbage", Json("{\"resources\": [ oops"));
    server.SetResponse("/chunked-cut", chunkedCut);
    server.SetResponse("/huge", huge);
    server.SetResponse("/huge-chunked", hugeChunked);
    server.SetResponse("/endless", endless);
    server.SetResponse("/endless-chunked", endlessChunked);
    server.SetResponse("/reset", reset);
    server.SetResponse("/cut", cutClean);
    server.SetResponse("/cut-edge", cutOnEdge);

    struct Case {
        const char* path;
        const char* logLine;  // "" = no error line
        HttpEndCode endCode;
        bool received;  // "Received:" dump expected with web at debug
    };
    const Case cases[] = {
        {"/empty", kInvalidJson, HttpEndCode::BodyComplete, true},
        {"/garbage", kInvalidJson, HttpEndCode::BodyComplete, true},
        {"/chunked-cut", kInterrupted, HttpEndCode::ConnectionLost, false},
        {"/huge", kTooLong, HttpEndCode::Refused, false},
        {"/huge-chunked", kTooLong, HttpEndCode::Refused, false},
        {"/endless", kTooLong, HttpEndCode::Refused, false},
        {"/endless-chunked", kTooLong, HttpEndCode::Refused, false},
        // A clean close before the announced length cuts the body short: never parsed.
        {"/cut", kInterrupted, HttpEndCode::ConnectionLost, false},
        {"/cut-edge", kInterrupted, HttpEndCode::ConnectionLost, false},
        {"/reset", kInterrupted, HttpEndCode::ConnectionLost, false},
        {"/missing", "", HttpEndCode::InProgress, false},             // 404: nothing from this part
    };
    for (const bool debug : {false, true}) {
        for (const auto& c : cases) {
            LogCapture capture(debug ? std::vector<std::string>{"web"} : std::vector<std::string>{});
            HttpConnection conn;
            boost::property_tree::ptree answer;
            EXPECT_FALSE(conn.GetResources(server.Url(c.path), answer, {})) << c.path;
            EXPECT_EQ(conn.GetEndCode(), c.endCode) << c.path;
            if (*c.logLine != '\0') {
                EXPECT_TRUE(capture.Contains(c.logLine)) << c.path << "\n" << capture.All();
            }
            EXPECT_EQ(capture.Contains("Received:"), debug && c.received) << c.path << "\n" << capture.All();
            if (!debug) {
                EXPECT_EQ(capture.Lines().size(), *c.logLine != '\0' ? 1u : 0u) << c.path << "\n" << capture.All();
            }
        }
    }
    {
        // The dump shows the whole received text.
        LogCapture capture({"web"});
        HttpConnection conn;
        boost::property_tree::ptree answer;
        conn.GetResources(server.Url("/garbage"), answer, {});
        EXPECT_TRUE(capture.Contains("{\"resources\": [ oops")) << capture.All();
    }
    {
        // ... but no password of a link in it.
        server.SetResponse("/links", Json(R"({"resources":[{"permalink":"https://user:s3cr3t@cdn.test/Setup.exe",)"
                                          R"("mirror":"https:\/\/user:s3cr3t@cdn.test\/Setup.exe"})"));
        LogCapture capture({"web"});
        HttpConnection conn;
        boost::property_tree::ptree answer;
        EXPECT_FALSE(conn.GetResources(server.Url("/links"), answer, {}));
        EXPECT_TRUE(capture.Contains(R"("permalink":"https://user@cdn.test/Setup.exe")")) << capture.All();
        EXPECT_TRUE(capture.Contains(R"("mirror":"https:\/\/user@cdn.test\/Setup.exe")")) << capture.All();
        EXPECT_EQ(capture.All().find("s3cr3t"), std::string::npos) << capture.All();
    }
}

TEST(ResourcesClientTest, RefusedConnectionEndsAsConnectFailed) {
    std::uint16_t port;
    {
        TestServer gone;
        port = gone.Port();
    }
    HttpConnection conn;
    LogCapture capture;
    boost::property_tree::ptree answer;
    EXPECT_FALSE(conn.GetResources("127.0.0.1:" + std::to_string(port), answer, {}));
    EXPECT_EQ(conn.GetEndCode(), HttpEndCode::ConnectFailed);
    EXPECT_TRUE(capture.Contains("Error connecting to 127.0.0.1:" + std::to_string(port))) << capture.All();
}

TEST(ResourcesClientTest, AnAnswerTrickledPastTheTimeLimitIsRefused) {
    // One byte every 100 ms: each read gets something long before the socket time-out, so only
    // the limit on the whole exchange ends it. Trickled in the headers and in the body.
    const std::string body = R"({"resources":[{"product_sku":"A","version":"1.2"}]})";
    TestServer server;
    const auto trickle = [](const std::string& bytes) {
        return [bytes](const TestServer::Request&, TestServer::Connection& connection) {
            for (const char c : bytes) {
                if (!connection.Write(std::string(1, c)) || !connection.Sleep(100)) return;
            }
        };
    };
    server.SetRawHandler("/headers", trickle("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Padding: " +
                                             std::string(200, 'x') + "\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body));
    server.SetRawHandler("/body", [body](const TestServer::Request&, TestServer::Connection& connection) {
        if (!connection.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 200) + "\r\n\r\n")) {
            return;
        }
        for (const char c : body + std::string(200, ' ')) {
            if (!connection.Write(std::string(1, c)) || !connection.Sleep(100)) return;
        }
    });
    server.SetResponse("/quick", Json(body));
    for (const char* path : {"/headers", "/body"}) {
        LogCapture capture;
        HttpConnection conn;
        conn.SetResourcesTimeLimit(std::chrono::milliseconds(1500));
        boost::property_tree::ptree answer;
        EXPECT_FALSE(conn.GetResources(server.Url(path), answer, {})) << path;
        EXPECT_EQ(conn.GetEndCode(), HttpEndCode::ConnectFailed) << path;
        EXPECT_TRUE(capture.Contains("Resources answer not complete after 1.5 s, refused: " + server.Url(path)))
            << path << "\n" << capture.All();
        // The same connection answers the next query in time.
        EXPECT_TRUE(conn.GetResources(server.Url("/quick"), answer, {})) << path << "\n" << capture.All();
        EXPECT_EQ(answer.get<std::string>("resources..product_sku", ""), "A");
    }
}
