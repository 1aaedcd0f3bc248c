#pragma once
// Sets up the process's TLS client side once: the reject handler for bad certificates and the
// empty passphrase handler in Poco's SSLManager, and a default client context that trusts no root
// (so a session that bypasses ClientContextForHost is refused, never left unchecked).
// Construct on one thread before any HTTPS session exists; later instances only take a reference
// on the TLS library. Never throws; failures are logged on channel "init". Writes no file.
//
// Every HTTPS session takes its context from ClientContextForHost: the trusted roots are the
// built-in list (CaBundleEntries) plus OpenSSL's default folder of hashed root links
// (SSL_CERT_DIR) and, when SSL_CERT_FILE is set, that file (end-to-end tests of the real program
// point it at a test root). They are parsed into one in-memory store on the first HTTPS session,
// so a run that never uses HTTPS does not pay for them. Tests inside one process add a root with
// AddCaBundleEntry (common/CaBundleEntries.h); sessions made after that trust it.

#include <Poco/Crypto/OpenSSLInitializer.h>
#include <Poco/Net/Context.h>

#include <string>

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

// A client context for sessions to `host`, the host exactly as the URL names it (a DNS name or an
// IP address). The server's certificate must chain to a trusted root and name `host`: OpenSSL's
// own check during the handshake (DNS names: subjectAltName, no partial wildcards such as
// "w*.example"; IP addresses: an IP subjectAltName), with no second lookup and no exemption for
// loopback peers. A failed check goes to the handler installed by SSLContextInitializer (which
// logs it) and ends the handshake. Each call makes a fresh, cheap context sharing the one root
// store. Thread-safe. Throws Poco::Exception when no context can be made.
Poco::Net::Context::Ptr ClientContextForHost(const std::string& host);

}  // namespace Poco::Velmora
