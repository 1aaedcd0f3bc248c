/*
 * Gives the test process a TLS client set-up that trusts the test CA, and builds server options
 * from a certificate pair.
 */
#include "support/TestTls.h"

#include <memory>
#include <mutex>

#include "net/CaBundleEntries.h"
#include "net/SSLContextInitializer.h"

namespace Velmora::TestSupport {

void EnsureTestTls() {
    static std::once_flag once;
    static std::unique_ptr<Poco::Velmora::SSLContextInitializer> initializer;
    // If a step throws, the flag stays unset and the next call runs both again.
    std::call_once(once, [] {
        Poco::Velmora::AddCaBundleEntry(TestCertificates::Get().CaPem());
        initializer = std::make_unique<Poco::Velmora::SSLContextInitializer>();
    });
}

TestServer::Options HttpsServerOptions(const CertPair& pair) {
    TestServer::Options options;
    options.https = true;
    options.certFile = pair.certFile;
    options.keyFile = pair.keyFile;
    return options;
}

}  // namespace Velmora::TestSupport
