// The test server itself, checked with a plain Poco client: ranges, scripted faults, keep-alive,
// request recording, TLS with the generated certificates, and a destructor that never hangs.

#include <gtest/gtest.h>

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>

#include <chrono>
#include <sstream>

#include "support/TestCertificates.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"

using Velmora::TestSupport::TestCertificates;
using Velmora::TestSupport::TestServer;

namespace {

struct Answer {
    int status = 0;
    std::string body;
    std::string contentRange;
    bool failed = false;
};

Answer Get(Poco::Net::HTTPClientSession& session, const std::string& target, const std::string& range = "") {
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, target, Poco::Net::HTTPMessage::HTTP_1_1);
    if (!range.empty()) {
        request.set("Range", range);
    }
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    Answer answer;
    answer.status = response.getStatus();
    answer.contentRange = response.get("Content-Range", "");
    std::ostringstream body;
    try {
        Poco::StreamCopier::copyStream(in, body);
    } catch (...) {
        answer.failed = true;
    }
    answer.failed = answer.failed || in.bad();
    answer.body = body.str();
    return answer;
}

}  // namespace

TEST(TestServerTest, ServesRangesOverOneKeptAliveConnection) {
    TestServer server;
    server.ServeFile("/f.bin", "0123456789");
    Poco::Net::HTTPClientSession session("127.0.0.1", server.Port());
    session.setKeepAlive(true);

    struct Case {
        std::string range;
        int status;
        std::string body;
        std::string contentRange;
    };
    const Case cases[] = {
        {"", 200, "0123456789", ""},
        {"bytes=4-", 206, "456789", "bytes 4-9/10"},
        {"bytes=2-3", 206, "23", "bytes 2-3/10"},
        {"bytes=10-", 416, "", "bytes */10"},
    };
    for (const auto& c : cases) {
        const Answer a = Get(session, "/f.bin", c.range);
        EXPECT_EQ(a.status, c.status) << c.range;
        EXPECT_EQ(a.body, c.body) << c.range;
        EXPECT_EQ(a.contentRange, c.contentRange) << c.range;
    }
    EXPECT_EQ(server.ConnectionCount(), 1);
    ASSERT_EQ(server.RequestCount(), 4u);
    EXPECT_EQ(server.Requests()[1].Header("range"), "bytes=4-");
    EXPECT_EQ(server.Requests()[1].HeaderCount("Range"), 1);
    EXPECT_EQ(Get(session, "/nothing").status, 404);
}

TEST(TestServerTest, ScriptedFaults) {
    TestServer server;
    TestServer::Response shortBody;
    shortBody.body = "abc";
    shortBody.announcedLength = 10;
    TestServer::Response cut;
    cut.body = std::string(1000, 'z');
    cut.closeAfter = 100;
    TestServer::Response chunked;
    chunked.body = std::string(2500, 'c');
    chunked.chunked = true;
    TestServer::Response noLength;
    noLength.body = "until close";
    noLength.noContentLength = true;
    server.SetResponse("/short", shortBody);
    server.SetResponse("/cut", cut);
    server.SetResponse("/chunked", chunked);
    server.SetResponse("/nolength", noLength);
    server.SetResponses("/seq", {TestServer::Response::WithStatus(503), TestServer::Response::WithStatus(200)});

    Poco::Net::HTTPClientSession session("127.0.0.1", server.Port());
    EXPECT_EQ(Get(session, "/short").body, "abc");
    EXPECT_EQ(Get(session, "/cut").body.size(), 100u);
    EXPECT_EQ(Get(session, "/chunked").body, chunked.body);
    EXPECT_EQ(Get(session, "/nolength").body, "until close");
    EXPECT_EQ(Get(session, "/seq").status, 503);
    EXPECT_EQ(Get(session, "/seq").status, 200);
    EXPECT_EQ(Get(session, "/seq").status, 200);
}

TEST(TestServerTest, DestructorInterruptsStallsAndEndlessBodies) {
    const auto start = std::chrono::steady_clock::now();
    {
        TestServer server;
        TestServer::Response stall;
        stall.body = std::string(100, 's');
        stall.stallAfter = 10;
        stall.stallMs = 60000;
        TestServer::Response endless;
        endless.endless = true;
        server.SetResponse("/stall", stall);
        server.SetResponse("/endless", endless);
        Poco::Net::HTTPClientSession a("127.0.0.1", server.Port());
        Poco::Net::HTTPClientSession b("127.0.0.1", server.Port());
        Poco::Net::HTTPRequest stallRequest("GET", "/stall", "HTTP/1.1");
        Poco::Net::HTTPRequest endlessRequest("GET", "/endless", "HTTP/1.1");
        a.sendRequest(stallRequest).flush();
        b.sendRequest(endlessRequest).flush();
        ASSERT_TRUE(server.WaitForRequests(2, 5000));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(TestServerTest, HttpsWithTheTestRoot) {
    auto& certs = TestCertificates::Get();
    TestServer::Options options;
    options.https = true;
    options.certFile = certs.Server().certFile;
    options.keyFile = certs.Server().keyFile;
    TestServer server(options);
    server.ServeFile("/secure.txt", "secret");
    EXPECT_EQ(server.BaseUrl().rfind("https://127.0.0.1:", 0), 0u);

    Poco::Net::Context::Ptr context(new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "",
                                                           certs.CaCertFile(), Poco::Net::Context::VERIFY_STRICT, 9,
                                                           false));
    Poco::Net::HTTPSClientSession session("127.0.0.1", server.Port(), context);
    const Answer a = Get(session, "/secure.txt");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "secret");
    // The other certificates exist and are PEM.
    for (const auto& pair : {certs.SelfSigned(), certs.OtherHost(), certs.Expired()}) {
        EXPECT_NE(Velmora::TestSupport::ReadFile(pair.certFile).find("BEGIN CERTIFICATE"), std::string::npos);
    }
}
