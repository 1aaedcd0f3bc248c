#include "platform/SocketDeadline.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::Platform {

SocketDeadline::SocketDeadline(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    m_thread = std::thread([this, deadline] { Wait(deadline); });
}

SocketDeadline::SocketDeadline() = default;

SocketDeadline::~SocketDeadline() {
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_stop.notify_all();
        m_thread.join();
    }
    Unwatch();
}

void SocketDeadline::Wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stop.wait_until(lock, deadline, [this] { return m_stopping; })) return;
    ExpireLocked();
}

void SocketDeadline::ExpireLocked() {
    m_expired = true;
    // A blocked recv() returns as soon as its socket is shut down.
    if (m_own != kNoSocket) ::shutdown(static_cast<int>(m_own), SHUT_RDWR);
}

void SocketDeadline::End() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ExpireLocked();
}

void SocketDeadline::Renew() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_expired = false;
}

void SocketDeadline::Watch(SocketHandle socket) {
    const int fd = static_cast<int>(socket);
    // A descriptor of our own for the socket: should its owner close the original meanwhile,
    // the number cannot come back as another file or connection that the deadline then hits.
    const int own = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_own != kNoSocket) ::close(static_cast<int>(m_own));
    m_own = own;
    if (m_expired && own >= 0) ::shutdown(own, SHUT_RDWR);
}

void SocketDeadline::Unwatch() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_own != kNoSocket) ::close(static_cast<int>(m_own));
    m_own = kNoSocket;
}

bool SocketDeadline::Expired() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_expired;
}

}  // namespace Velmora::Platform
