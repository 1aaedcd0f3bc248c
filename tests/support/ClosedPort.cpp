#include "support/ClosedPort.h"

#include <stdexcept>

namespace Velmora::TestSupport {

ClosedPort::ClosedPort() {
    std::string error;
    m_socket = TestSocket::Open("127.0.0.1", false, m_port, error);
    if (m_socket == TestSocket::kInvalid) {
        throw std::runtime_error("no port could be bound on 127.0.0.1: " + error);
    }
}

ClosedPort::~ClosedPort() { TestSocket::Close(m_socket); }

}  // namespace Velmora::TestSupport
