// The test support's sockets on Winsock.

#include "support/TestSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <stdexcept>

namespace Velmora::TestSupport::TestSocket {

namespace {

// INVALID_SOCKET has all bits set, so it matches kInvalid (-1) across this cast in either
// direction.
SOCKET Sock(Handle socket) { return static_cast<SOCKET>(socket); }

// Call it straight after the failure: a later Winsock call, closesocket included, may replace the
// thread's last error.
std::string ErrorText(const char* what) { return std::string(what) + ": Winsock error " + std::to_string(::WSAGetLastError()); }

// Binds `socket` to `address` (port 0: an ephemeral one) and reads back the port chosen.
bool Bind(SOCKET socket, const std::string& address, std::uint16_t& port, std::string& error) {
    // Open picks the socket's family by the same colon test; the two must agree, or bind refuses
    // the address.
    const bool v6 = address.find(':') != std::string::npos;
    sockaddr_storage storage{};
    int length = 0;
    int parsed = 0;
    if (v6) {
        auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
        addr->sin6_family = AF_INET6;
        parsed = ::inet_pton(AF_INET6, address.c_str(), &addr->sin6_addr);
        length = sizeof(sockaddr_in6);
    } else {
        auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
        addr->sin_family = AF_INET;
        parsed = ::inet_pton(AF_INET, address.c_str(), &addr->sin_addr);
        length = sizeof(sockaddr_in);
    }
    // Only numeric addresses parse, so a host name is refused here. Malformed text sets no Winsock
    // error, so the message names the address instead.
    if (parsed != 1) {
        error = "bad bind address " + address;
        return false;
    }
    if (::bind(socket, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        error = ErrorText("bind");
        return false;
    }
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&storage), &length);
    // getsockname has put the chosen port into the storage, in network byte order.
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return true;
}

}  // namespace

void Prepare() {
    static std::once_flag started;
    // When the start-up throws, the flag stays unset and the next call tries again.
    std::call_once(started, [] {
        WSADATA data;
        if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            throw std::runtime_error("TestSocket: WSAStartup failed");
        }
    });
}

Handle Open(const std::string& address, bool listen, std::uint16_t& port, std::string& error) {
    // Callers need not have called Prepare themselves; after the first time this costs only the
    // check of the flag.
    Prepare();
    const bool v6 = address.find(':') != std::string::npos;
    const SOCKET socket = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        error = ErrorText("socket");
        return kInvalid;
    }
    // No SO_REUSEADDR: on Windows it would let another socket take the same port.
    if (!Bind(socket, address, port, error)) {
        ::closesocket(socket);
        return kInvalid;
    }
    if (listen && ::listen(socket, 64) != 0) {
        // The text is taken before closesocket can change the last error. A failed Bind has
        // already filled `error` itself.
        error = ErrorText("listen");
        ::closesocket(socket);
        return kInvalid;
    }
    return static_cast<Handle>(socket);
}

Handle Accept(Handle listener) {
    const SOCKET socket = ::accept(Sock(listener), nullptr, nullptr);
    if (socket == INVALID_SOCKET) {
        return kInvalid;
    }
    const BOOL one = TRUE;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
    return static_cast<Handle>(socket);
}

bool EnterNetworkNamespace(const std::string& name, std::string& error) {
    // The reason goes out through `error`, so a caller handles this like a failed entry on Linux.
    error = "cannot enter network namespace " + name + ": network namespaces are Linux only";
    return false;
}

long Send(Handle socket, const char* data, std::size_t size) {
    // Winsock takes the length as an int, so one call offers at most 1 GiB: of 3 GiB, at most
    // 1073741824 bytes go out and the returned count tells the caller where to go on.
    const int chunk = size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
    return ::send(Sock(socket), data, chunk, 0);
}

long Receive(Handle socket, char* data, std::size_t size) {
    // The same limit applies here; a larger buffer is just filled by several calls.
    const int chunk = size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
    return ::recv(Sock(socket), data, chunk, 0);
}

// The last error is kept per thread, so ask on the thread whose call failed, before it makes
// another one.
bool Interrupted() { return ::WSAGetLastError() == WSAEINTR; }

void ShutdownBoth(Handle socket) { ::shutdown(Sock(socket), SD_BOTH); }

void SetAbortiveClose(Handle socket) {
    // Linger on with a time of 0 makes closesocket discard unsent data and send the reset.
    const linger abortive{1, 0};
    ::setsockopt(Sock(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof(abortive));
}

void Close(Handle socket) {
    if (socket != kInvalid) {
        ::closesocket(Sock(socket));
    }
}

// Windows has no pipe a socket wait can watch: a datagram socket on 127.0.0.1 that the raiser
// sends one byte to stands in for it.
WakeChannel::WakeChannel() {
    // TestServer holds a WakeChannel as a member, built before its constructor body runs, so this
    // can be the first Winsock use in the process.
    Prepare();
    const SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    std::uint16_t port = 0;
    std::string error;
    if (socket == INVALID_SOCKET || !Bind(socket, "127.0.0.1", port, error)) {
        // The destructor does not run for an object whose constructor throws, so the socket is
        // closed by hand.
        if (socket != INVALID_SOCKET) {
            ::closesocket(socket);
        }
        throw std::runtime_error("TestSocket: no wake-up socket: " + error);
    }
    m_read = static_cast<Handle>(socket);  // it sends its wake-up to itself: no write end
}

WakeChannel::~WakeChannel() { ::closesocket(Sock(m_read)); }

void WakeChannel::Raise() {
    sockaddr_in self{};
    int length = sizeof(self);
    ::getsockname(Sock(m_read), reinterpret_cast<sockaddr*>(&self), &length);
    const char byte = 'x';
    ::sendto(Sock(m_read), &byte, 1, 0, reinterpret_cast<const sockaddr*>(&self), length);
}

Ready WaitReadable(Handle socket, const WakeChannel& wake, int timeoutMs) {
    WSAPOLLFD fds[2] = {{Sock(socket), POLLRDNORM, 0}, {Sock(wake.ReadEnd()), POLLRDNORM, 0}};
    const int ready = ::WSAPoll(fds, 2, timeoutMs);
    if (ready < 0) {
        return Ready::Failed;
    }
    // The wake-up goes before the socket's own state, so a stop is noticed even while data keeps
    // arriving.
    if (fds[1].revents != 0) {
        return Ready::Woken;
    }
    if (ready == 0 || fds[0].revents == 0) {
        return Ready::TimedOut;
    }
    // A hang-up or an error also sets revents, so the next Receive may return 0 or less instead of
    // bytes.
    return Ready::Readable;
}

}  // namespace Velmora::TestSupport::TestSocket
