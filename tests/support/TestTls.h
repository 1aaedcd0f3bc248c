#pragma once
// The process's one TLS set-up for tests that make HTTPS requests: the test root CA is added to
// the built-in root list, then the client context is prepared. Made once per process (thread-safe)
// and kept until exit.

namespace Velmora::TestSupport {

void EnsureTestTls();

}  // namespace Velmora::TestSupport
