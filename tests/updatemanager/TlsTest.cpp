// TLS set-up and HTTPS through HttpConnection against real TLS servers: a certificate chaining to
// a built-in (test) root is accepted; self-signed, expired, wrong-host and anonymous-only servers
// are refused; the set-up runs once per process and falls back through its candidate folders.

#include <gtest/gtest.h>

#include <Poco/Net/Context.h>
#include <Poco/Net/SSLManager.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdlib>

#include "FetchBody.h"
#include "HttpConnection.h"
#include "ResourcesUrl.h"
#include "common/CaBundleEntries.h"
#include "common/SSLContextInitializer.h"
#include "platform/KnownFolders.h"
#include "support/NetworkNamespace.h"
#include "support/TestCertificates.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"
#include "support/TestTls.h"

using Poco::Velmora::SSLContextInitializer;
using Velmora::TestSupport::CertPair;
using Velmora::TestSupport::EnsureTestTls;
using Velmora::TestSupport::Fetch;
using Velmora::TestSupport::HttpsServerOptions;
using Velmora::TestSupport::LogCapture;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::TestCertificates;
using Velmora::TestSupport::TestServer;
using Velmora::UpdateManager::HttpConnection;
using Velmora::UpdateManager::HttpEndCode;

namespace {

std::string Pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

int RunCommand(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another subnet than the fault matrix, which may run at the same time.
class NetNamespace : public Velmora::TestSupport::NetworkNamespace {
public:
    NetNamespace() : NetworkNamespace("velmora-test-", "vm", "10.213.") {}
};

}  // namespace

TEST(TlsTest, BuiltInRootListComesFromTheSystemBundle) {
    const auto entries = Poco::Velmora::CaBundleEntries();
    ASSERT_GT(Poco::Velmora::kGeneratedCaBundleCount, 0u) << "the system CA bundle was not found at build time";
    ASSERT_GE(entries.size(), Poco::Velmora::kGeneratedCaBundleCount);
    for (unsigned i = 0; i < Poco::Velmora::kGeneratedCaBundleCount; ++i) {
        EXPECT_EQ(entries[i].rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
        EXPECT_EQ(entries[i].substr(entries[i].size() - 26), "-----END CERTIFICATE-----\n");
    }
}

TEST(TlsTest, CertificateChainingToABuiltInRootIsAccepted) {
    EnsureTestTls();
    TestServer server(HttpsServerOptions(TestCertificates::Get().Server()));
    server.ServeFile("/dl/Setup.exe", "secure payload");
    server.SetResponse("/api/resources/soft/ABC-123/windows/latest",
                       TestServer::Response::WithStatus(200, R"({"resources":[{"product_sku":"ABC-123"}]})"));

    HttpConnection conn;
    // Upper-case scheme counts as HTTPS too.
    EXPECT_EQ(Fetch(conn, "HTTPS://127.0.0.1:" + std::to_string(server.Port()) + "/dl/Setup.exe"), "secure payload");
    EXPECT_EQ(conn.GetEndCode(), HttpEndCode::BodyComplete);

    // A server text that begins with https:// is used as it is.
    boost::property_tree::ptree answer;
    EXPECT_TRUE(conn.GetResources(
        Velmora::UpdateManager::BuildResourcesUrl(server.BaseUrl(), "soft", {"ABC-123"}, "windows", "latest"), answer,
        {}));
    EXPECT_EQ(answer.get_child("resources").size(), 1u);
    EXPECT_EQ(server.RequestCount(), 2u);
    EXPECT_EQ(server.HandshakeFailures(), 0);
}

TEST(TlsTest, CertificatesThatDoNotVerifyAreRefused) {
    EnsureTestTls();
    struct Case {
        const char* name;
        CertPair pair;
    };
    const Case cases[] = {
        {"self-signed", TestCertificates::Get().SelfSigned()},
        {"expired", TestCertificates::Get().Expired()},
    };
    for (const auto& c : cases) {
        TestServer server(HttpsServerOptions(c.pair));
        server.ServeFile("/f", "must not arrive");
        LogCapture capture;
        HttpConnection conn;
        EXPECT_EQ(Fetch(conn, server.Url("/f")), "") << c.name;
        EXPECT_FALSE(conn.GetSucceeded()) << c.name;
        EXPECT_EQ(conn.GetEndCode(), HttpEndCode::ConnectFailed) << c.name;
        EXPECT_TRUE(capture.Contains("Rejected server certificate")) << c.name << "\n" << capture.All();
        EXPECT_TRUE(capture.Contains("Error connecting to " + server.Url("/f"))) << c.name << "\n" << capture.All();
        EXPECT_EQ(server.RequestCount(), 0u) << c.name;
    }
}

TEST(TlsTest, CertificateForAnotherHostIsRefused) {
    EnsureTestTls();
    NetNamespace ns;
    if (!ns.Ok()) {
        GTEST_SKIP() << "wrong-host case needs a non-loopback address: " << ns.Reason();
    }
    TestServer::Options options;
    options.netns = ns.Name();
    options.bindAddress = ns.Address();

    // Control: a certificate naming the namespace's address is accepted there.
    {
        auto opts = options;
        const CertPair right = TestCertificates::Get().Issue("netns-" + ns.Address(), {"IP:" + ns.Address()});
        opts.https = true;
        opts.certFile = right.certFile;
        opts.keyFile = right.keyFile;
        TestServer server(opts);
        server.ServeFile("/f", "reached");
        HttpConnection conn;
        EXPECT_EQ(Fetch(conn, server.Url("/f")), "reached");
    }
    auto opts = options;
    const CertPair other = TestCertificates::Get().OtherHost();
    opts.https = true;
    opts.certFile = other.certFile;
    opts.keyFile = other.keyFile;
    TestServer server(opts);
    server.ServeFile("/f", "must not arrive");
    LogCapture capture;
    HttpConnection conn;
    EXPECT_EQ(Fetch(conn, server.Url("/f")), "");
    EXPECT_EQ(conn.GetEndCode(), HttpEndCode::ConnectFailed);
    EXPECT_TRUE(capture.Contains("Error connecting to " + server.Url("/f"))) << capture.All();
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(TlsTest, ServerOfferingOnlyAnonymousSuitesIsRefused) {
    EnsureTestTls();
    TestServer::Options options;
    options.https = true;
    options.cipherList = "aNULL:@SECLEVEL=0";
    options.tls12Only = true;
    TestServer server(options);
    server.ServeFile("/f", "must not arrive");
    HttpConnection conn;
    LogCapture capture;
    EXPECT_EQ(Fetch(conn, server.Url("/f")), "");
    EXPECT_EQ(conn.GetEndCode(), HttpEndCode::ConnectFailed);
    EXPECT_TRUE(capture.Contains("Error connecting to " + server.Url("/f"))) << capture.All();
    EXPECT_EQ(server.RequestCount(), 0u);

    // The client does not even offer anonymous or null-encryption suites.
    Poco::Net::Context::Ptr context = Poco::Net::SSLManager::instance().defaultClientContext();
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context->sslContext());
    ASSERT_NE(ciphers, nullptr);
    ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        EXPECT_NE(SSL_CIPHER_get_auth_nid(cipher), NID_auth_null) << SSL_CIPHER_get_name(cipher);
        EXPECT_NE(SSL_CIPHER_get_cipher_nid(cipher), NID_undef) << SSL_CIPHER_get_name(cipher);
    }
}

TEST(TlsTest, SecondSetUpDoesNothing) {
    EnsureTestTls();
    ASSERT_TRUE(SSLContextInitializer::IsSetUp());
    const auto context = Poco::Net::SSLManager::instance().defaultClientContext();
    LogCapture capture({"init"});
    { SSLContextInitializer again; }
    EXPECT_TRUE(capture.Lines().empty()) << capture.All();
    EXPECT_EQ(Poco::Net::SSLManager::instance().defaultClientContext().get(), context.get());
}

// Runs the set-up in fresh child processes (it happens once per process) with the candidate
// folders arranged by TlsSetupChild.Run.
TEST(TlsSetupTest, CandidateFoldersInOrder) {
    for (const std::string scenario : {"tmp", "profile", "memory"}) {
        TempDir dir;
        const std::string output = (dir / "child.log").string();
        const std::string command = "VELMORA_TLS_CHILD=" + scenario + " /proc/" + std::to_string(::getpid()) +
                                    "/exe --gtest_filter=TlsSetupChild.Run >'" + output + "' 2>&1";
        EXPECT_EQ(RunCommand(command), 0) << scenario << ":\n" << Velmora::TestSupport::ReadFile(output);
    }
}

TEST(TlsSetupChild, Run) {
    const char* scenario = std::getenv("VELMORA_TLS_CHILD");
    if (scenario == nullptr) {
        GTEST_SKIP() << "runs only as a child process of TlsSetupTest.CandidateFoldersInOrder";
    }
    const std::string which = scenario;
    TempDir tmp;
    TempDir profile;
    if (which == "tmp") {
        ::setenv("TMPDIR", tmp.Str().c_str(), 1);
    } else {
        ::setenv("TMPDIR", (tmp / "missing" / "folder").string().c_str(), 1);
    }
    if (which == "memory") {
        Velmora::Platform::SetKnownFolderOverride(Velmora::Platform::KnownFolder::Profile, std::nullopt);
    } else {
        Velmora::Platform::SetKnownFolderOverride(Velmora::Platform::KnownFolder::Profile, profile.Str());
    }
    Poco::Velmora::AddCaBundleEntry(TestCertificates::Get().CaPem());
    TestServer server(HttpsServerOptions(TestCertificates::Get().Server()));
    server.ServeFile("/f", "through the built-in roots");

    LogCapture capture({"init"});
    ASSERT_FALSE(SSLContextInitializer::IsSetUp());
    SSLContextInitializer initializer;
    ASSERT_TRUE(SSLContextInitializer::IsSetUp());
    const auto errors = capture.Matching("Failed to prepare the trusted root certificates");
    if (which == "tmp") {
        EXPECT_TRUE(errors.empty()) << capture.All();
        EXPECT_TRUE(capture.Contains("Writing the trusted root certificates to " + tmp.Str())) << capture.All();
        EXPECT_TRUE(capture.Contains("TLS client context ready")) << capture.All();
    } else if (which == "profile") {
        // System temporary folder, then the (undefined) resources folder, which is the temporary
        // folder again, then the profile.
        EXPECT_EQ(errors.size(), 2u) << capture.All();
        EXPECT_TRUE(capture.Contains("Writing the trusted root certificates to " + profile.Str())) << capture.All();
        EXPECT_TRUE(capture.Contains("TLS client context ready")) << capture.All();
    } else {
        EXPECT_EQ(errors.size(), 2u) << capture.All();
        EXPECT_TRUE(capture.Contains("TLS client context ready (trusted roots loaded from memory)")) << capture.All();
    }
    // No CA file is left behind.
    EXPECT_TRUE(boost::filesystem::is_empty(tmp.Path())) << tmp.Str();
    EXPECT_TRUE(boost::filesystem::is_empty(profile.Path())) << profile.Str();

    HttpConnection conn;
    EXPECT_EQ(Fetch(conn, server.Url("/f")), "through the built-in roots");
    Velmora::Platform::ResetKnownFolderOverrides();
}

TEST(TlsTest, RedirectsStayOnTls) {
    // From https a redirect may lead to another https location, never down to plain http: the
    // link's protection would end without the user knowing.
    EnsureTestTls();
    TestServer secure(HttpsServerOptions(TestCertificates::Get().Server()));
    TestServer plain;
    plain.ServeFile("/Setup.exe", "unprotected payload");
    secure.ServeFile("/cdn/Setup.exe", Pattern(100000));
    TestServer::Response chunked = TestServer::Response::WithStatus(200, Pattern(100000));
    chunked.chunked = true;
    secure.SetResponse("/chunked", chunked);
    const auto redirect = [&secure](const std::string& path, const std::string& location) {
        TestServer::Response moved = TestServer::Response::WithStatus(302, "<html>moved</html>");
        moved.headers = {{"Location", location}};
        secure.SetResponse(path, moved);
    };
    redirect("/same", "/cdn/Setup.exe");
    redirect("/down", plain.Url("/Setup.exe"));

    HttpConnection conn;
    EXPECT_TRUE(Fetch(conn, secure.Url("/same")) == Pattern(100000));
    EXPECT_EQ(conn.GetEndCode(), HttpEndCode::BodyComplete);
    EXPECT_TRUE(Fetch(conn, secure.Url("/chunked")) == Pattern(100000));
    EXPECT_EQ(conn.GetEndCode(), HttpEndCode::BodyComplete);
    EXPECT_EQ(secure.ConnectionCount(), 1) << "bodies read to their end keep the TLS connection";

    LogCapture capture;
    EXPECT_EQ(Fetch(conn, secure.Url("/down")), "");
    EXPECT_FALSE(conn.GetSucceeded());
    EXPECT_EQ(conn.GetEndCode(), HttpEndCode::Refused);
    EXPECT_TRUE(capture.Contains("Redirect refused (from https to http): " + secure.Url("/down") + " to " +
                                 plain.Url("/Setup.exe")))
        << capture.All();
    EXPECT_EQ(plain.RequestCount(), 0u);
}
