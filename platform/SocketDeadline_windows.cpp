#include "platform/SocketDeadline.h"

#include <winsock2.h>
#include <windows.h>

// As on Linux, with a handle of our own of the watched socket (DuplicateHandle: the same socket
// object, which stays itself until that handle is closed). At the deadline the socket is shut
// down, which fails every later read, and the read the exchange is blocked in is cancelled
// (CancelIoEx): a shut-down socket does not end a read already waiting on Windows.

namespace Velmora::Platform {
namespace {

SocketHandle Duplicate(SocketHandle socket) {
    HANDLE own = nullptr;
    if (socket == kNoSocket || !::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(socket),
                                                  ::GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return kNoSocket;
    }
    return reinterpret_cast<SocketHandle>(own);
}

void ShutDown(SocketHandle own) {
    ::shutdown(static_cast<SOCKET>(own), SD_BOTH);
    ::CancelIoEx(reinterpret_cast<HANDLE>(own), nullptr);
}

}  // namespace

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
    if (m_own != kNoSocket) ShutDown(m_own);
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
    const SocketHandle own = Duplicate(socket);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_own != kNoSocket) ::CloseHandle(reinterpret_cast<HANDLE>(m_own));
    m_own = own;
    if (m_expired && own != kNoSocket) ShutDown(own);
}

void SocketDeadline::Unwatch() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_own != kNoSocket) ::CloseHandle(reinterpret_cast<HANDLE>(m_own));
    m_own = kNoSocket;
}

bool SocketDeadline::Expired() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_expired;
}

}  // namespace Velmora::Platform
