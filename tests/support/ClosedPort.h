#pragma once
// A port on 127.0.0.1 where connections are refused for the object's whole life: a socket bound
// to it that never listens. No other test can take the port meanwhile, as it could one that was
// bound and closed again. Owned by one test.

#include <cstdint>
#include <string>

#include "support/TestSocket.h"

namespace Velmora::TestSupport {

class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;

    std::uint16_t Port() const { return m_port; }
    std::string HostPort() const { return "127.0.0.1:" + std::to_string(m_port); }

private:
    TestSocket::Handle m_socket = TestSocket::kInvalid;
    std::uint16_t m_port = 0;
};

}  // namespace Velmora::TestSupport
