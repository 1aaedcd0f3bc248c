#pragma once
// Sets up the process's TLS client side once: the built-in root list (CaBundleEntries) written to
// a temporary CA file, a relaxed-verification client context with host-name checks, the reject
// handler for bad certificates and the empty passphrase handler, all installed in Poco's
// SSLManager, from which every HTTPS session takes its default client context.
// Construct on one thread before any HTTPS session exists; later instances only take a reference
// on the TLS library. Never throws; failures are logged on channel "init".
//
// Besides the built-in list, OpenSSL's default CA locations are trusted too, and those honour
// the SSL_CERT_FILE and SSL_CERT_DIR environment settings (end-to-end tests of the real program
// can point SSL_CERT_FILE at a test root). Tests inside one process add a root with
// AddCaBundleEntry (common/CaBundleEntries.h) before the first set-up.

#include <Poco/Crypto/OpenSSLInitializer.h>

namespace Poco::Velmora {

class SSLContextInitializer : public Poco::Crypto::OpenSSLInitializer {
public:
    SSLContextInitializer();
    virtual ~SSLContextInitializer();
    SSLContextInitializer(const SSLContextInitializer&) = delete;
    SSLContextInitializer& operator=(const SSLContextInitializer&) = delete;

    // Name under which the passphrase handler factory is registered; its presence marks the
    // set-up as done for the process.
    static constexpr const char* kFactoryName = "MyEmptyPassphraseHandler";
    // The usual list with anonymous key exchange (aNULL) and null encryption (eNULL) removed:
    // without them a server could skip authenticating itself.
    static constexpr const char* kCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:!aNULL:!eNULL:@STRENGTH";
    static constexpr int kVerificationDepth = 9;

    // True once a set-up has run in this process.
    static bool IsSetUp();
};

}  // namespace Poco::Velmora
