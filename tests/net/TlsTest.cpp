// TLS set-up and HTTPS through HttpConnection against real TLS servers on 127.0.0.1: a certificate
// chaining to a built-in (test) root and naming the host of the URL is accepted; self-signed,
// expired, wrong-name and anonymous-only servers are refused; the set-up runs once per process,
// writes no file and is not stalled by files planted where a CA file used to be written.

#include <gtest/gtest.h>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "FetchBody.h"
#include "net/CaBundleEntries.h"
#include "net/HttpConnection.h"
#include "net/ResourcesUrl.h"
#include "net/SSLContextInitializer.h"
#include "platform/KnownFolders.h"
#include "support/Env.h"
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
using Velmora::TestSupport::Pattern;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::TestCertificates;
using Velmora::TestSupport::TestServer;
using Velmora::UpdateManager::HttpConnection;
using Velmora::UpdateManager::HttpEndCode;

namespace {

int RunCommand(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The names under which an earlier set-up wrote its CA file into `folder` (the library's
// temporary-file pattern: "tmp", the process id, then six letters counting up from "aaaaaa").
std::vector<boost::filesystem::path> OldCaFileNames(const boost::filesystem::path& folder) {
    std::vector<boost::filesystem::path> names;
    for (char first = 'a'; first <= 'z'; ++first) {
        names.push_back(folder / ("tmp" + std::to_string(::getpid()) + first + "aaaaa"));
    }
    return names;
}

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

TEST(TlsTest, HostileServersAreRefused) {
    EnsureTestTls();
    auto& certs = TestCertificates::Get();
    TestServer::Options anonymous;
    anonymous.https = true;
    anonymous.cipherList = "aNULL:@SECLEVEL=0";
    anonymous.tls12Only = true;
    struct Case {
        const char* name;
        TestServer::Options options;
        const char* urlHost;
        const char* rejection;  // in the handler's log entry; nullptr: the handshake fails before any certificate
    };
    const Case cases[] = {
        // Both were accepted while loopback peers skipped the name check.
        {"certificate for another name, asked as localhost", HttpsServerOptions(certs.OtherHost()), "localhost",
         "hostname mismatch"},
        {"certificate for another name, asked as 127.0.0.1", HttpsServerOptions(certs.OtherHost()), "127.0.0.1",
         "IP address mismatch"},
        {"certificate naming localhost only, asked as 127.0.0.1",
         HttpsServerOptions(certs.Issue("localhost-only", {"DNS:localhost"})), "127.0.0.1", "IP address mismatch"},
        {"certificate naming 127.0.0.1 only, asked as localhost",
         HttpsServerOptions(certs.Issue("ip-only", {"IP:127.0.0.1"})), "localhost", "hostname mismatch"},
        {"self-signed certificate", HttpsServerOptions(certs.SelfSigned()), "127.0.0.1", "self-signed certificate"},
        {"expired certificate", HttpsServerOptions(certs.Expired()), "localhost", "certificate has expired"},
        {"anonymous cipher suites only", anonymous, "127.0.0.1", nullptr},
    };
    for (const auto& c : cases) {
        auto options = c.options;
        options.urlHost = c.urlHost;
        TestServer server(options);
        server.ServeFile("/f", "must not arrive");
        LogCapture capture;
        HttpConnection conn;
        EXPECT_EQ(Fetch(conn, server.Url("/f")), "") << c.name;
        EXPECT_FALSE(conn.GetSucceeded()) << c.name;
        EXPECT_EQ(conn.GetEndCode(), HttpEndCode::ConnectFailed) << c.name;
        EXPECT_TRUE(capture.Contains("Error connecting to " + server.Url("/f"))) << c.name << "\n" << capture.All();
        if (c.rejection != nullptr) {
            const auto rejected = capture.Matching("Rejected server certificate");
            EXPECT_EQ(rejected.size(), 1u) << c.name << "\n" << capture.All();
            for (const auto& line : rejected) {
                EXPECT_NE(line.find(c.rejection), std::string::npos) << c.name << "\n" << line;
            }
        }
        EXPECT_EQ(server.RequestCount(), 0u) << c.name;
    }
}

TEST(TlsTest, CertificateNamingTheHostOfTheUrlIsAccepted) {
    EnsureTestTls();
    auto& certs = TestCertificates::Get();
    struct Case {
        const char* name;
        CertPair pair;
        const char* urlHost;
    };
    const Case cases[] = {
        {"DNS name localhost", certs.Issue("localhost-only", {"DNS:localhost"}), "localhost"},
        {"IP address 127.0.0.1", certs.Issue("ip-only", {"IP:127.0.0.1"}), "127.0.0.1"},
        {"both, asked by name", certs.Server(), "localhost"},
        {"both, asked by address", certs.Server(), "127.0.0.1"},
        // Host names compare without regard to case.
        {"DNS name localhost, asked as LOCALHOST", certs.Issue("localhost-only", {"DNS:localhost"}), "LOCALHOST"},
    };
    for (const auto& c : cases) {
        auto options = HttpsServerOptions(c.pair);
        options.urlHost = c.urlHost;
        TestServer server(options);
        server.ServeFile("/f", "reached");
        HttpConnection conn;
        EXPECT_EQ(Fetch(conn, server.Url("/f")), "reached") << c.name;
        EXPECT_EQ(conn.GetEndCode(), HttpEndCode::BodyComplete) << c.name;
        EXPECT_EQ(server.HandshakeFailures(), 0) << c.name;
    }
}

TEST(TlsTest, ClientContextsCheckTheirHostAndShareOneRootStore) {
    EnsureTestTls();
    const auto byName = Poco::Velmora::ClientContextForHost("localhost");
    const auto byAddress = Poco::Velmora::ClientContextForHost("127.0.0.1");
    EXPECT_EQ(SSL_CTX_get_cert_store(byName->sslContext()), SSL_CTX_get_cert_store(byAddress->sslContext()));
    EXPECT_FALSE(byName->extendedCertificateVerificationEnabled());
    EXPECT_EQ(SSL_CTX_get_verify_mode(byName->sslContext()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_verify_depth(byName->sslContext()), SSLContextInitializer::kVerificationDepth);
    EXPECT_EQ(X509_VERIFY_PARAM_get_hostflags(SSL_CTX_get0_param(byName->sslContext())),
              static_cast<unsigned>(X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS));
    EXPECT_THROW(Poco::Velmora::ClientContextForHost(""), Poco::Exception);

    // A session that does not ask for a context of its host gets the manager's default one,
    // which trusts no root: refused, never unchecked.
    TestServer server(HttpsServerOptions(TestCertificates::Get().Server()));
    server.ServeFile("/f", "must not arrive");
    Poco::Net::HTTPSClientSession session("127.0.0.1", server.Port(),
                                          Poco::Net::SSLManager::instance().defaultClientContext());
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/f", Poco::Net::HTTPMessage::HTTP_1_1);
    EXPECT_THROW(session.sendRequest(request), Poco::Exception);
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(TlsTest, ClientOffersNoAnonymousOrNullSuites) {
    EnsureTestTls();
    for (const auto& context : {Poco::Velmora::ClientContextForHost("localhost"),
                                Poco::Net::SSLManager::instance().defaultClientContext()}) {
        STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context->sslContext());
        ASSERT_NE(ciphers, nullptr);
        ASSERT_GT(sk_SSL_CIPHER_num(ciphers), 0);
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
            const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
            EXPECT_NE(SSL_CIPHER_get_auth_nid(cipher), NID_auth_null) << SSL_CIPHER_get_name(cipher);
            EXPECT_NE(SSL_CIPHER_get_cipher_nid(cipher), NID_undef) << SSL_CIPHER_get_name(cipher);
        }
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

// Runs the set-up in fresh child processes (it happens once per process), each under `timeout`:
// a set-up that blocks on a planted FIFO shows as a killed child.
TEST(TlsSetupTest, SetUpInFreshProcesses) {
    for (const std::string scenario : {"planted", "cert-file", "untrusted"}) {
        TempDir dir;
        const std::string output = (dir / "child.log").string();
        const std::string command = "VELMORA_TLS_CHILD=" + scenario + " timeout -s KILL 60 /proc/" +
                                    std::to_string(::getpid()) + "/exe --gtest_filter=TlsSetupChild.Run >'" +
                                    output + "' 2>&1";
        EXPECT_EQ(RunCommand(command), 0) << scenario << ":\n" << Velmora::TestSupport::ReadFile(output);
    }
}

// planted: FIFOs wait at every name an earlier set-up used for its CA file, in the temporary and
// profile folders, and the resources folder is undefined (the temporary folder again); the set-up
// completes, touches none of them, creates no file, and HTTPS works through the built-in roots.
// cert-file: the test root comes only from SSL_CERT_FILE, with TMPDIR a path nobody can write to.
// untrusted: the test root is nowhere: the same server is refused.
TEST(TlsSetupChild, Run) {
    const char* scenario = std::getenv("VELMORA_TLS_CHILD");
    if (scenario == nullptr) {
        GTEST_SKIP() << "runs only as a child process of TlsSetupTest.SetUpInFreshProcesses";
    }
    const std::string which = scenario;
    TempDir tmp;
    TempDir profile;
    Velmora::Platform::SetKnownFolderOverride(Velmora::Platform::KnownFolder::Profile, profile.Str());
    Velmora::TestSupport::Env::Unset("SSL_CERT_FILE");
    std::vector<boost::filesystem::path> planted;
    if (which == "planted") {
        Velmora::TestSupport::Env::Set("TMPDIR", tmp.Str());
        for (const auto* folder : {&tmp, &profile}) {
            for (const auto& name : OldCaFileNames(folder->Path())) {
                ASSERT_EQ(::mkfifo(name.c_str(), 0666), 0) << name;
                planted.push_back(name);
            }
        }
        Poco::Velmora::AddCaBundleEntry(TestCertificates::Get().CaPem());
    } else {
        // A folder below a plain file: no one, root included, can create anything there.
        Velmora::TestSupport::WriteFile(tmp / "file", "");
        Velmora::TestSupport::Env::Set("TMPDIR", (tmp / "file" / "tmp").string());
        if (which == "cert-file") {
            Velmora::TestSupport::Env::Set("SSL_CERT_FILE", TestCertificates::Get().CaCertFile());
        }
    }
    TestServer server(HttpsServerOptions(TestCertificates::Get().Server()));
    server.ServeFile("/f", "reached");

    LogCapture capture({"init"});
    ASSERT_FALSE(SSLContextInitializer::IsSetUp());
    SSLContextInitializer initializer;
    ASSERT_TRUE(SSLContextInitializer::IsSetUp());
    EXPECT_TRUE(capture.Contains("TLS client context ready")) << capture.All();
    // The roots are read on the first HTTPS session, not before.
    EXPECT_FALSE(capture.Contains("Trusted root certificates loaded")) << capture.All();

    HttpConnection conn;
    const std::string body = Fetch(conn, server.Url("/f"));
    EXPECT_TRUE(capture.Contains("Trusted root certificates loaded from memory")) << capture.All();
    if (which == "untrusted") {
        EXPECT_EQ(body, "");
        EXPECT_TRUE(capture.Contains("Rejected server certificate")) << capture.All();
    } else {
        EXPECT_EQ(body, "reached") << capture.All();
    }
    EXPECT_FALSE(capture.Contains("Failed")) << capture.All();

    // Nothing was created beside the planted FIFOs, and they are still FIFOs.
    std::size_t entries = 0;
    for (const auto* folder : {&tmp, &profile}) {
        for (const auto& entry : boost::filesystem::directory_iterator(folder->Path())) {
            ++entries;
            struct stat st {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
            if (entry.path().filename() != "file") {
                EXPECT_TRUE(S_ISFIFO(st.st_mode)) << entry.path();
            }
        }
    }
    EXPECT_EQ(entries, which == "planted" ? planted.size() : 1u);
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
