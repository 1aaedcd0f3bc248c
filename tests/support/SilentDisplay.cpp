/*
 * Claims a display by binding its port: the constructor tries the numbers in order and keeps the
 * first socket that binds and listens. Close() can be called early, and the destructor calls it
 * again without harm.
 */
#include "support/SilentDisplay.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace Velmora::TestSupport {

namespace {

// X's TCP ports are 6000 + the display number; numbers this high are not a desktop's.
constexpr int kFirstNumber = 150;
// The range covers ports 6150 to 6250.
constexpr int kLastNumber = 250;

}  // namespace

SilentDisplay::SilentDisplay() {
    for (int number = kFirstNumber; number <= kLastNumber && m_fd < 0; ++number) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Ends the search, and the check after the loop then throws.
        if (fd < 0) break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0) {
            m_fd = fd;
            m_number = number;
        } else {
            ::close(fd);
        }
    }
    if (m_fd < 0) throw std::runtime_error("no X display port could be bound on 127.0.0.1");
}

SilentDisplay::~SilentDisplay() { Close(); }

void SilentDisplay::Close() {
    if (m_fd < 0) return;
    ::close(m_fd);
    // Marks the socket as closed, so a second call cannot close a descriptor number that has since
    // been reused.
    m_fd = -1;
}

}  // namespace Velmora::TestSupport
