// The test support's sockets on Linux descriptors.

#include "support/TestSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Velmora::TestSupport::TestSocket {

namespace {
int Fd(Handle socket) { return static_cast<int>(socket); }
}  // namespace

// The setting covers the whole process, so writes that do not go through Send and its MSG_NOSIGNAL
// are covered too.
void Prepare() { ::signal(SIGPIPE, SIG_IGN); }

Handle Open(const std::string& address, bool listen, std::uint16_t& port, std::string& error) {
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return kInvalid;
    }
    if (listen) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    // The zeroed storage leaves the port at 0, which is what makes bind choose an ephemeral one.
    sockaddr_storage storage{};
    socklen_t length = 0;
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
    // inet_pton takes numeric addresses only, so a name such as "localhost" ends here. It sets no
    // errno for malformed text, hence a message without strerror.
    if (parsed != 1) {
        ::close(fd);
        error = "bad bind address " + address;
        return kInvalid;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || (listen && ::listen(fd, 64) != 0)) {
        // The message is built before the close, which may change errno.
        error = std::string("bind/listen: ") + std::strerror(errno);
        ::close(fd);
        return kInvalid;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    // getsockname has replaced the zero port with the chosen one, in network byte order.
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return fd;
}

Handle Accept(Handle listener) {
    // Close-on-exec keeps programs started by the tests from inheriting the connection; an
    // inherited copy would hold it open after Close here.
    const int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return kInvalid;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

bool EnterNetworkNamespace(const std::string& name, std::string& error) {
    const std::string nsPath = "/run/netns/" + name;
    const int nsFd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    // setns moves the calling thread alone, and sockets it opened earlier stay in their old
    // namespace. It needs privileges, so an ordinary user's run usually ends in this branch.
    if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
        error = "cannot enter network namespace " + name + ": " + std::strerror(errno);
        if (nsFd >= 0) {
            ::close(nsFd);
        }
        return false;
    }
    ::close(nsFd);
    return true;
}

long Send(Handle socket, const char* data, std::size_t size) {
    // The kernel may take fewer bytes than offered, so the caller has to go on from the returned
    // count.
    return static_cast<long>(::send(Fd(socket), data, size, MSG_NOSIGNAL));
}

long Receive(Handle socket, char* data, std::size_t size) {
    return static_cast<long>(::recv(Fd(socket), data, size, 0));
}

// Ask right after the failed call and on the same thread: errno is per thread and the next system
// call may overwrite it.
bool Interrupted() { return errno == EINTR; }

// This ends the connection but keeps the descriptor, so a thread blocked in Receive wakes up and
// the number is not reused before Close.
void ShutdownBoth(Handle socket) { ::shutdown(Fd(socket), SHUT_RDWR); }

void SetAbortiveClose(Handle socket) {
    // Linger on with a time of 0 makes close drop unsent data and send the reset.
    const linger abortive{1, 0};
    ::setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
}

void Close(Handle socket) {
    if (socket != kInvalid) {
        ::close(Fd(socket));
    }
}

WakeChannel::WakeChannel() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("TestSocket: pipe failed");
    }
    m_read = ends[0];
    m_write = ends[1];
}

WakeChannel::~WakeChannel() {
    ::close(Fd(m_read));
    ::close(Fd(m_write));
}

void WakeChannel::Raise() {
    const char byte = 'x';
    // WaitReadable only polls this pipe and does not take the byte out, so one raise ends the
    // current wait and the later ones.
    [[maybe_unused]] const auto ignored = ::write(Fd(m_write), &byte, 1);
}

Ready WaitReadable(Handle socket, const WakeChannel& wake, int timeoutMs) {
    pollfd fds[2] = {{Fd(socket), POLLIN, 0}, {Fd(wake.ReadEnd()), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0) {
        // A signal counts as a timeout, so TimedOut can come before timeoutMs has passed.
        return errno == EINTR ? Ready::TimedOut : Ready::Failed;
    }
    // The wake-up is looked at first, so it wins even when the socket has bytes waiting.
    if (fds[1].revents != 0) {
        return Ready::Woken;
    }
    if (ready == 0 || fds[0].revents == 0) {
        return Ready::TimedOut;
    }
    // poll also reports a hang-up or an error unasked, so the Receive that follows may return 0 or
    // less.
    return Ready::Readable;
}

}  // namespace Velmora::TestSupport::TestSocket
