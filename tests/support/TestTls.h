#pragma once
// TLS helpers of the tests that make HTTPS requests.

#include "support/TestCertificates.h"
#include "support/TestServer.h"

namespace Velmora::TestSupport {

// The process's one TLS set-up: the test root CA is added to the built-in root list, then the
// client context is prepared. Made once per process (thread-safe) and kept until exit.
void EnsureTestTls();

// Options of an HTTPS test server that presents `pair`.
TestServer::Options HttpsServerOptions(const CertPair& pair);

}  // namespace Velmora::TestSupport
