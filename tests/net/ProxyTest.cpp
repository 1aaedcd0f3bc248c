// Requests through a real proxy (Debian's tinyproxy on 127.0.0.1) chosen by the environment:
// plain HTTP in absolute form, HTTPS through a CONNECT tunnel with the certificate checked against
// the origin, proxy authentication, resume, no_proxy, and a proxy that refuses or is not there
// ending like an unreachable server. The tests through tinyproxy are skipped when it is not
// installed.

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "FetchBody.h"
#include "UpdateManager.h"
#include "download/BackgroundDownloader.h"
#include "net/HttpConnection.h"
#include "net/ResourcesUrl.h"
#include "release/ProductDescription.h"
#include "support/ClosedPort.h"
#include "support/NetworkNamespace.h"
#include "support/OwnDownload.h"
#include "support/TestCertificates.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"
#include "support/TestTls.h"
#include "support/Tinyproxy.h"
#include "support/UpdaterProcess.h"

using Velmora::TestSupport::EnsureTestTls;
using Velmora::TestSupport::Fetch;
using Velmora::TestSupport::HttpsServerOptions;
using Velmora::TestSupport::LogCapture;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::TestCertificates;
using Velmora::TestSupport::TestServer;
using Velmora::TestSupport::Tinyproxy;
using Velmora::TestSupport::WaitFor;
using Velmora::TestSupport::WriteFile;
using namespace Velmora::UpdateManager;

namespace {

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

const char* const kResourcesPath = "/api/resources/soft/ABC-123/windows/latest";
const char* const kResources = R"({"resources":[{"product_sku":"ABC-123","version":"2.0"}]})";

// A body long enough for several chunks, with a recognisable pattern.
std::string Body() {
    std::string body;
    for (int i = 0; body.size() < 150000; ++i) body += "line " + std::to_string(i) + "\n";
    return body;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override { EnsureTestTls(); }

    void TearDown() override {
        for (const char* name : kProxyVariables) ::unsetenv(name);
    }

    static void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

    // "http://user:password@127.0.0.1:PORT".
    static std::string WithCredentials(const Tinyproxy& proxy, const std::string& userInfo) {
        return "http://" + userInfo + "@127.0.0.1:" + std::to_string(proxy.Port());
    }

    // The proxy as error lines name it.
    static std::string Named(const Tinyproxy& proxy) { return "(proxy 127.0.0.1:" + std::to_string(proxy.Port()) + ")"; }

    // Downloads `url` into a fresh folder's Setup.exe with the background downloader.
    DownloadStatus Download(const std::string& url, const std::string& partial = std::string()) {
        DownloadInfo info;
        info.url = url;
        info.destination = (m_dir / "Setup.exe").string();
        info.expectedSize = static_cast<std::int64_t>(Body().size());
        info.recordPath = (m_dir / "record.json").string();
        if (!partial.empty()) {
            const DownloadTarget target(info.destination, info.recordPath, ReleaseOf(info));
            Velmora::TestSupport::WriteOwnFile(target, target.PartialPath(), partial);
        }
        BackgroundDownloader downloader;
        downloader.Start(info);
        EXPECT_TRUE(WaitFor(
            [&] {
                const DownloadStatus s = downloader.GetStatus();
                return s != DownloadStatus::Idle && s != DownloadStatus::Downloading;
            },
            30000, 10));
        downloader.Stop();
        return downloader.GetStatus();
    }

    std::string Downloaded() const { return ReadFile(m_dir / "Setup.exe"); }

    TempDir m_dir;
};

// The tests that need the real proxy.
class TinyproxyTest : public ProxyTest {
protected:
    void SetUp() override {
        if (Tinyproxy::Binary().empty()) {
            GTEST_SKIP() << "tinyproxy is not installed (apt-get install tinyproxy): tests through it skipped";
        }
        ProxyTest::SetUp();
    }
};

}  // namespace

TEST_F(TinyproxyTest, PlainRequestsGoToTheProxyInAbsoluteForm) {
    TestServer server;
    server.ServeFile("/dl/Setup.exe", Body());
    server.SetResponse(kResourcesPath, TestServer::Response::WithStatus(200, kResources));
    Tinyproxy proxy;
    // host:port without a scheme, as many shells set it.
    Set("http_proxy", "127.0.0.1:" + std::to_string(proxy.Port()));

    EXPECT_EQ(Download(server.Url("/dl/Setup.exe")), DownloadStatus::Completed);
    EXPECT_TRUE(Downloaded() == Body());

    HttpConnection connection;
    boost::property_tree::ptree answer;
    ASSERT_TRUE(connection.GetResources(BuildResourcesUrl(server.HostPort(), "soft", {"ABC-123"}, "windows", "latest"),
                                        answer, {}));
    EXPECT_EQ(answer.get_child("resources").front().second.get<std::string>("version"), "2.0");

    const auto lines = proxy.RequestLines();
    EXPECT_TRUE(Contains(lines, "GET " + server.Url("/dl/Setup.exe") + " HTTP/1.1")) << Joined(lines);
    EXPECT_TRUE(Contains(lines, "GET " + server.Url(kResourcesPath) + " HTTP/1.1")) << Joined(lines);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        // The origin sees the proxy's connection, not ours.
        EXPECT_NE(request.Header("Via").find("tinyproxy"), std::string::npos) << request.target;
        EXPECT_EQ(request.Header("Host"), server.HostPort());
    }
}

TEST_F(TinyproxyTest, ResumeThroughTheProxySendsTheRangeToTheOrigin) {
    TestServer server;
    server.ServeFile("/dl/Setup.exe", Body());
    Tinyproxy proxy;
    Set("http_proxy", proxy.Url());

    EXPECT_EQ(Download(server.Url("/dl/Setup.exe"), Body().substr(0, 90000)), DownloadStatus::Completed);
    EXPECT_TRUE(Downloaded() == Body());
    ASSERT_EQ(server.RequestCount(), 1u);
    const auto request = server.Requests()[0];
    EXPECT_EQ(request.Header("Range"), "bytes=57232-");
    EXPECT_EQ(request.HeaderCount("Range"), 1);
    EXPECT_NE(request.Header("Via").find("tinyproxy"), std::string::npos);
}

TEST_F(TinyproxyTest, HttpsGoesThroughAConnectTunnel) {
    TestServer server(HttpsServerOptions(TestCertificates::Get().Server()));
    server.ServeFile("/dl/Setup.exe", Body());
    server.SetResponse(kResourcesPath, TestServer::Response::WithStatus(200, kResources));
    Tinyproxy proxy({server.Port()});
    Set("https_proxy", proxy.Url());
    Set("http_proxy", "127.0.0.1:1");  // not for https: would fail if used

    EXPECT_EQ(Download(server.Url("/dl/Setup.exe")), DownloadStatus::Completed);
    EXPECT_TRUE(Downloaded() == Body());
    HttpConnection connection;
    boost::property_tree::ptree answer;
    EXPECT_TRUE(connection.GetResources(server.Url(kResourcesPath), answer, {}));

    // One tunnel per session; inside it the origin gets ordinary requests, untouched by the proxy.
    const auto lines = proxy.RequestLines();
    EXPECT_TRUE(Contains(lines, "CONNECT " + server.HostPort() + " HTTP/1.1")) << Joined(lines);
    EXPECT_EQ(lines.size(), 2u) << Joined(lines);
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/dl/Setup.exe");
    EXPECT_FALSE(requests[0].HasHeader("Via"));
    EXPECT_FALSE(requests[0].HasHeader("Proxy-Authorization"));
    EXPECT_EQ(server.HandshakeFailures(), 0);
}

TEST_F(TinyproxyTest, AnIpv6ServerIsWrittenInBracketsThroughTheProxy) {
    // Plain HTTP in absolute form and HTTPS through a CONNECT tunnel, to a server on ::1.
    TestServer::Options plainOptions;
    plainOptions.bindAddress = "::1";
    TestServer plain(plainOptions);
    plain.ServeFile("/dl/Setup.exe", Body());
    TestServer::Options tlsOptions = HttpsServerOptions(TestCertificates::Get().Issue("ipv6-loopback", {"IP:::1"}));
    tlsOptions.bindAddress = "::1";
    TestServer tls(tlsOptions);
    tls.ServeFile("/dl/Setup.exe", Body());
    Tinyproxy proxy({tls.Port()});
    Set("http_proxy", proxy.Url());
    Set("https_proxy", proxy.Url());

    for (TestServer* server : {&plain, &tls}) {
        LogCapture capture;
        HttpConnection connection;
        EXPECT_TRUE(Fetch(connection, server->Url("/dl/Setup.exe")) == Body()) << server->BaseUrl() << "\n" << capture.All();
        ASSERT_EQ(server->RequestCount(), 1u) << server->BaseUrl();
    }
    const auto lines = proxy.RequestLines();
    EXPECT_TRUE(Contains(lines, "GET http://[::1]:" + std::to_string(plain.Port()) + "/dl/Setup.exe HTTP/1.1"))
        << Joined(lines);
    EXPECT_TRUE(Contains(lines, "CONNECT [::1]:" + std::to_string(tls.Port()) + " HTTP/1.1")) << Joined(lines);
    EXPECT_EQ(plain.Requests()[0].Header("Host"), "[::1]:" + std::to_string(plain.Port()));
}

TEST_F(TinyproxyTest, TheCertificateIsCheckedAgainstTheOriginNotTheProxy) {
    // The origin listens on a non-loopback address (host names are only checked for such peers);
    // the proxy is 127.0.0.1. A certificate naming the proxy's address must be refused, one
    // naming the origin accepted.
    Velmora::TestSupport::NetworkNamespace ns("velmora-proxy-", "vp", "10.215.");
    if (!ns.Ok()) {
        GTEST_SKIP() << "needs a non-loopback address for the origin: " << ns.Reason();
    }
    struct Case {
        const char* what;
        Velmora::TestSupport::CertPair pair;
        bool accepted;
    };
    const Case cases[] = {
        {"certificate for the proxy's address", TestCertificates::Get().Server(), false},
        {"certificate for the origin's address",
         TestCertificates::Get().Issue("netns-" + ns.Address(), {"IP:" + ns.Address()}), true},
    };
    for (const auto& c : cases) {
        TestServer::Options options = HttpsServerOptions(c.pair);
        options.netns = ns.Name();
        options.bindAddress = ns.Address();
        TestServer server(options);
        server.ServeFile("/f", "through the tunnel");
        Tinyproxy proxy({server.Port()});
        Set("https_proxy", proxy.Url());
        LogCapture capture;
        HttpConnection connection;
        const std::string body = Fetch(connection, server.Url("/f"));
        const auto lines = proxy.RequestLines();
        EXPECT_TRUE(Contains(lines, "CONNECT " + server.HostPort() + " HTTP/1.1")) << c.what << "\n" << Joined(lines);
        if (c.accepted) {
            EXPECT_EQ(body, "through the tunnel") << c.what << "\n" << capture.All();
            EXPECT_EQ(connection.GetEndCode(), HttpEndCode::BodyComplete) << c.what;
        } else {
            EXPECT_EQ(body, "") << c.what;
            EXPECT_EQ(connection.GetEndCode(), HttpEndCode::ConnectFailed) << c.what;
            EXPECT_EQ(server.RequestCount(), 0u) << c.what;
            EXPECT_TRUE(capture.Contains("Error connecting to " + server.Url("/f"))) << c.what << "\n" << capture.All();
            EXPECT_TRUE(capture.Contains(Named(proxy))) << c.what << "\n" << capture.All();
        }
    }
}

TEST_F(TinyproxyTest, ProxyAuthentication) {
    struct Case {
        const char* what;
        bool https;
        std::string userInfo;  // in the proxy URL
        HttpEndCode end;
        std::string error;  // in the "Error connecting to" line; "" = no such line
    };
    // The password is given partly percent-encoded ("%2E" is '.'). A refusal ends like a server
    // that cannot be reached, with the proxy named in the error line.
    const Case cases[] = {
        {"plain, right password", false, "velmora:s3cret%2Ew0rd", HttpEndCode::BodyComplete, ""},
        {"tunnel, right password", true, "velmora:s3cret%2Ew0rd", HttpEndCode::BodyComplete, ""},
        {"plain, no credentials", false, "", HttpEndCode::ConnectFailed, "407 Proxy Authentication Required"},
        {"tunnel, no credentials", true, "", HttpEndCode::ConnectFailed, "Cannot establish proxy connection"},
        {"tunnel, wrong password", true, "velmora:wrong-w0rd", HttpEndCode::ConnectFailed,
         "Cannot establish proxy connection"},
        // tinyproxy answers a wrong password on a plain request with 401, the status of a server
        // that wants credentials, not 407: it stays an answer the request did not accept.
        {"plain, wrong password", false, "velmora:wrong-w0rd", HttpEndCode::InProgress, ""},
    };
    for (const auto& c : cases) {
        std::unique_ptr<TestServer> server =
            c.https ? std::make_unique<TestServer>(HttpsServerOptions(TestCertificates::Get().Server())) : std::make_unique<TestServer>();
        server->ServeFile("/dl/Setup.exe", Body());
        Tinyproxy proxy({server->Port()}, "velmora", "s3cret.w0rd");
        const std::string proxyUrl = c.userInfo.empty() ? proxy.Url() : WithCredentials(proxy, c.userInfo);
        Set(c.https ? "https_proxy" : "http_proxy", proxyUrl);

        LogCapture capture({"web"});
        HttpConnection connection;
        const std::string body = Fetch(connection, server->Url("/dl/Setup.exe"));
        EXPECT_EQ(static_cast<int>(connection.GetEndCode()), static_cast<int>(c.end)) << c.what << "\n" << capture.All();
        const auto errors = capture.Matching("Error connecting to " + server->Url("/dl/Setup.exe") + ": ");
        if (c.end == HttpEndCode::BodyComplete) {
            EXPECT_TRUE(body == Body()) << c.what;
            EXPECT_TRUE(errors.empty()) << c.what << "\n" << capture.All();
        } else {
            EXPECT_FALSE(connection.GetSucceeded()) << c.what;
            EXPECT_EQ(server->RequestCount(), 0u) << c.what;
        }
        if (!c.error.empty()) {
            ASSERT_EQ(errors.size(), 1u) << c.what << "\n" << capture.All();
            EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
            EXPECT_NE(errors[0].find(Named(proxy)), std::string::npos) << errors[0];
        }
        // Never a password in the log, not even at debug level.
        EXPECT_EQ(capture.All().find("w0rd"), std::string::npos) << c.what << "\n" << capture.All();
        EXPECT_EQ(capture.All().find("s3cret"), std::string::npos) << c.what;
    }
}

TEST_F(TinyproxyTest, NoProxyHostsAreReachedDirectly) {
    TestServer server;
    server.ServeFile("/dl/Setup.exe", Body());
    Tinyproxy proxy;
    Set("http_proxy", proxy.Url());
    struct Case {
        std::string noProxy;
        bool direct;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"example.com, 127.0.0.1:" + std::to_string(server.Port()), true},
        {"*", true},
        {"127.0.0.0/8", true},
        {"localhost", false},  // names are not resolved: 127.0.0.1 is still proxied
        {"127.0.0.1:1", false},
    };
    for (const auto& c : cases) {
        Set("no_proxy", c.noProxy);
        server.ClearRequests();
        HttpConnection connection;
        EXPECT_TRUE(Fetch(connection, server.Url("/dl/Setup.exe")) == Body()) << c.noProxy;
        ASSERT_EQ(server.RequestCount(), 1u) << c.noProxy;
        EXPECT_EQ(server.Requests()[0].HasHeader("Via"), !c.direct) << "no_proxy=" << c.noProxy;
    }
}

TEST_F(ProxyTest, AProxyThatIsNotThereIsAnUnreachableServer) {
    TestServer server;
    server.ServeFile("/dl/Setup.exe", Body());
    server.SetResponse(kResourcesPath, TestServer::Response::WithStatus(200, kResources));
    const Velmora::TestSupport::ClosedPort closed;
    const std::uint16_t deadPort = closed.Port();
    const std::string proxy = "http://velmora:hidden-w0rd@127.0.0.1:" + std::to_string(deadPort);
    Set("http_proxy", proxy);
    const std::string named = "(proxy 127.0.0.1:" + std::to_string(deadPort) + ")";

    LogCapture capture({"web"});
    // The download is interrupted (to be resumed later), as when the server is unreachable.
    EXPECT_EQ(Download(server.Url("/dl/Setup.exe")), DownloadStatus::Interrupted);
    // The resources query through the update manager reports a connection failure.
    {
        Velmora::UpdateManager::UpdateManager manager("", server.HostPort());
        manager.AddProduct(ProductDescription(ProductKey{"ABC-123", "soft"}, "ABC-123", "0.0", ""));
    }
    EXPECT_TRUE(capture.Contains(" Could not connect to resources server.")) << capture.All();
    const auto errors = capture.Matching("Error connecting to ");
    ASSERT_EQ(errors.size(), 2u) << capture.All();
    for (const auto& line : errors) EXPECT_NE(line.find(named), std::string::npos) << line;
    EXPECT_EQ(server.RequestCount(), 0u);
    EXPECT_EQ(capture.All().find("hidden-w0rd"), std::string::npos) << capture.All();
}

TEST_F(ProxyTest, UnusableProxySettingsFailTheRequestInsteadOfGoingDirect) {
    TestServer server;
    server.ServeFile("/dl/Setup.exe", Body());
    struct Case {
        const char* variable;
        std::string value;
        std::string reason;
    };
    const Case cases[] = {
        {"http_proxy", "socks5://velmora:hidden-w0rd@127.0.0.1:1080", "scheme \"socks5\" is not supported"},
        {"all_proxy", "https://127.0.0.1:3128", "scheme \"https\" is not supported"},
        {"http_proxy", "http://velmora:hidden-w0rd@127.0.0.1:port", "port is not a number"},
    };
    for (const auto& c : cases) {
        for (const char* name : kProxyVariables) ::unsetenv(name);
        Set(c.variable, c.value);
        LogCapture capture;
        HttpConnection connection;
        EXPECT_EQ(Fetch(connection, server.Url("/dl/Setup.exe")), "") << c.value;
        EXPECT_EQ(connection.GetEndCode(), HttpEndCode::ConnectFailed) << c.value;
        const auto errors = capture.Matching("Error connecting to " + server.Url("/dl/Setup.exe") + ": ");
        ASSERT_EQ(errors.size(), 1u) << capture.All();
        EXPECT_NE(errors[0].find(std::string("Proxy setting ") + c.variable + " is not usable: "), std::string::npos)
            << errors[0];
        EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
        EXPECT_EQ(capture.All().find("hidden-w0rd"), std::string::npos) << capture.All();
    }
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(ProxyTest, WhatAProxyReceivesAndABadGatewayAnswer) {
    // A proxy of our own that records requests and answers each with 502, as a gateway does when
    // the server behind it fails: the request ends like one to an unreachable server.
    struct Case {
        std::string userInfo;       // in the proxy URL
        std::string authorization;  // Proxy-Authorization the proxy must get; "" = none
    };
    const Case cases[] = {
        {"", ""},
        {"velmora:p%40ss%3Aw0rd@", "Basic dmVsbW9yYTpwQHNzOncwcmQ="},  // velmora:p@ss:w0rd
    };
    for (const auto& c : cases) {
        TestServer gateway;
        gateway.SetDefaultHandler(
            [](const TestServer::Request&) { return TestServer::Response::WithStatus(502, "bad gateway"); });
        Set("http_proxy", "http://" + c.userInfo + gateway.HostPort());
        LogCapture capture;
        HttpConnection connection;
        EXPECT_EQ(Fetch(connection, "http://updates.example.invalid/dl/Setup.exe"), "");
        EXPECT_EQ(connection.GetEndCode(), HttpEndCode::ConnectFailed);
        ASSERT_EQ(gateway.RequestCount(), 1u);
        const auto request = gateway.Requests()[0];
        EXPECT_EQ(request.target, "http://updates.example.invalid:80/dl/Setup.exe");
        EXPECT_EQ(request.Header("Host"), "updates.example.invalid");
        EXPECT_EQ(request.HasHeader("Proxy-Authorization"), !c.authorization.empty());
        EXPECT_EQ(request.Header("Proxy-Authorization"), c.authorization);
        EXPECT_FALSE(request.HasHeader("Authorization"));
        const auto errors = capture.Matching("Error connecting to http://updates.example.invalid/dl/Setup.exe: ");
        ASSERT_EQ(errors.size(), 1u) << capture.All();
        EXPECT_NE(errors[0].find("502"), std::string::npos) << errors[0];
        EXPECT_NE(errors[0].find("(proxy " + gateway.HostPort() + ")"), std::string::npos) << errors[0];
        EXPECT_EQ(capture.All().find("w0rd"), std::string::npos) << capture.All();
    }
}

TEST_F(ProxyTest, HostsOutsideRfc3986NeverReachTheProxy) {
    // A proxy of our own that records what it gets and answers the first request with a redirect
    // to a host with a blank. Followed or requested, such hosts would be written into the proxy's
    // request line as they stand: a line break there starts a header line of the server's making.
    TestServer gateway;
    gateway.SetDefaultHandler([](const TestServer::Request& request) {
        if (request.target.find("/start") == std::string::npos) return TestServer::Response::WithStatus(502, "");
        TestServer::Response moved = TestServer::Response::WithStatus(302, "moved");
        moved.headers.push_back({"Location", "http://ev il.example/b"});
        return moved;
    });
    Set("http_proxy", "http://" + gateway.HostPort());
    const std::string injecting = "evil.example\r\nX-Injected:80";
    {
        LogCapture capture;
        HttpConnection connection;
        EXPECT_EQ(Fetch(connection, "http://updates.example.invalid/start"), "");
        EXPECT_EQ(connection.GetEndCode(), HttpEndCode::Refused);
        EXPECT_TRUE(capture.Contains("Redirect refused (bad host)")) << capture.All();
        // A permalink with a line break in its host: no request, and no file made for it.
        EXPECT_EQ(Download("http://" + injecting + "/Setup.exe"), DownloadStatus::Failed);
        EXPECT_TRUE(capture.Contains("Bad host in URL")) << capture.All();
        EXPECT_FALSE(boost::filesystem::exists(m_dir / "Setup.exe.part"));
    }
    {
        // A --server value with one.
        LogCapture capture;
        Velmora::UpdateManager::UpdateManager manager("", "http://" + injecting);
        manager.AddProduct(ProductDescription(ProductKey{"ABC-123", "soft"}, "ABC-123", "0.0", ""));
        EXPECT_TRUE(capture.Contains(" Could not connect to resources server.")) << capture.All();
    }
    const auto requests = gateway.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "http://updates.example.invalid:80/start");
    EXPECT_FALSE(requests[0].HasHeader("X-Injected"));
}
