#pragma once
// Test certificates made at test time with the `openssl` command-line tool, once per test
// process, in a private folder under the run root. Thread-safe; generation failures throw.
//
//   const auto& certs = TestCertificates::Get();
//   TestServer::Options o; o.https = true;
//   o.certFile = certs.Server().certFile; o.keyFile = certs.Server().keyFile;
//   // clients trust certs.CaCertFile() (or add certs.CaPem() to the built-in root list)
//
// Keys are P-256 EC keys; certificates are SHA-256.

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::TestSupport {

struct CertPair {
    std::string certFile;  // PEM certificate
    std::string keyFile;   // PEM private key (unencrypted)
};

class TestCertificates {
public:
    static TestCertificates& Get();

    // The test root CA ("Velmora Test Root CA").
    const std::string& CaCertFile() const { return m_caCert; }
    const std::string& CaKeyFile() const { return m_caKey; }
    // The CA certificate's PEM text.
    std::string CaPem() const;

    // Signed by the test CA for IP 127.0.0.1 and DNS localhost, valid now.
    CertPair Server();
    // Self-signed for 127.0.0.1 / localhost (not issued by any trusted CA).
    CertPair SelfSigned();
    // Signed by the test CA for the name "other.invalid" only.
    CertPair OtherHost();
    // Signed by the test CA for 127.0.0.1 / localhost, valid only in January 2020.
    CertPair Expired();
    // Signed by the test CA with the given subjectAltName entries ("IP:10.1.2.3", "DNS:x.test");
    // cached under `label`.
    CertPair Issue(const std::string& label, const std::vector<std::string>& subjectAltNames,
                   bool expired = false);

    const std::string& Folder() const { return m_folder; }

private:
    TestCertificates();
    void Run(const std::string& command) const;
    CertPair SelfSignedLocked();

    std::mutex m_mutex;
    std::string m_folder;
    std::string m_caCert;
    std::string m_caKey;
    std::map<std::string, CertPair> m_issued;
};

}  // namespace Velmora::TestSupport
