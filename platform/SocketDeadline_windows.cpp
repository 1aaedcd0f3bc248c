#include "platform/SocketDeadline.h"

#include <winsock2.h>

// As on Linux, with a socket handle of our own made by WSADuplicateSocketW for this process: it
// names the same connection, and shutting it down ends the exchange's reads.

namespace Velmora::Platform {
namespace {

SocketHandle Duplicate(SocketHandle socket) {
    WSAPROTOCOL_INFOW info{};
    if (socket == kNoSocket ||
        ::WSADuplicateSocketW(static_cast<SOCKET>(socket), ::GetCurrentProcessId(), &info) != 0) {
        return kNoSocket;
    }
    const SOCKET own = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                    WSA_FLAG_NO_HANDLE_INHERIT);
    return own == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(own);
}

}  // namespace

SocketDeadline::SocketDeadline(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    m_thread = std::thread([this, deadline] { Wait(deadline); });
}

SocketDeadline::~SocketDeadline() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_stop.notify_all();
    m_thread.join();
    Unwatch();
}

void SocketDeadline::Wait(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stop.wait_until(lock, deadline, [this] { return m_stopping; })) return;
    m_expired = true;
    // A blocked recv() returns as soon as its connection is shut down.
    if (m_own != kNoSocket) ::shutdown(static_cast<SOCKET>(m_own), SD_BOTH);
}

void SocketDeadline::Watch(SocketHandle socket) {
    const SocketHandle own = Duplicate(socket);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_own != kNoSocket) ::closesocket(static_cast<SOCKET>(m_own));
    m_own = own;
    if (m_expired && own != kNoSocket) ::shutdown(static_cast<SOCKET>(own), SD_BOTH);
}

void SocketDeadline::Unwatch() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_own != kNoSocket) ::closesocket(static_cast<SOCKET>(m_own));
    m_own = kNoSocket;
}

bool SocketDeadline::Expired() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_expired;
}

}  // namespace Velmora::Platform
