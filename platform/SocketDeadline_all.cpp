/*
 * Runs one timer thread beside the exchange, both touching the watched handle and the expired flag
 * only under m_mutex. Wait or End sets the flag and shuts down what is watched at that moment.
 * Watch reads the same flag, so a socket that arrives late is ended too.
 */
#include "platform/SocketDeadline.h"

namespace Velmora::Platform {

SocketDeadline::SocketDeadline(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    m_thread = std::thread([this, deadline] { Wait(deadline); });
}

SocketDeadline::SocketDeadline() = default;

SocketDeadline::~SocketDeadline() {
    // The thread uses this object's members, so it is joined before they go. m_stopping changes
    // under the mutex, or Wait could miss the notification between its test and its sleep.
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
    if (m_own != kNoSocket) ShutDown(m_own);
}

void SocketDeadline::ReleaseLocked() {
    if (m_own != kNoSocket) Release(m_own);
    m_own = kNoSocket;
}

void SocketDeadline::End() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ExpireLocked();
}

// Clears the flag only: a socket already shut down stays so, and no new deadline starts.
void SocketDeadline::Renew() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_expired = false;
}

void SocketDeadline::Watch(SocketHandle socket) {
    // A handle of our own: should the owner close the socket meanwhile, its number cannot come
    // back as another file or connection that the deadline then hits.
    const SocketHandle own = socket == kNoSocket ? kNoSocket : Duplicate(socket);
    std::lock_guard<std::mutex> lock(m_mutex);
    ReleaseLocked();
    m_own = own;
    if (m_expired) ExpireLocked();
}

void SocketDeadline::Unwatch() {
    std::lock_guard<std::mutex> lock(m_mutex);
    ReleaseLocked();
}

bool SocketDeadline::Expired() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_expired;
}

}  // namespace Velmora::Platform
