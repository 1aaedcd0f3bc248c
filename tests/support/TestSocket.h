#pragma once
// The socket calls of the test server and its helpers, on the system's own calls (descriptors on
// Linux, Winsock on Windows): the test support's small platform layer, one header with a Linux
// and a Windows implementation beside it. Plain functions on handles the caller owns; any thread.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora::TestSupport::TestSocket {

// A socket: a descriptor on Linux, a SOCKET on Windows.
using Handle = std::intptr_t;
constexpr Handle kInvalid = -1;

// Once per process before the first socket: a peer that hangs up is an error to the writer, not a
// signal (Linux), and Winsock is started (Windows).
void Prepare();

// A TCP socket bound to `address` (IPv4, or IPv6 for an address with a ':') on an ephemeral port,
// listening when `listen` is set; the port chosen goes to `port`. kInvalid and `error` on failure.
Handle Open(const std::string& address, bool listen, std::uint16_t& port, std::string& error);

// The next connection on a listening socket, with Nagle's delay off; kInvalid on failure.
Handle Accept(Handle listener);

// Makes this thread's later sockets belong to the named network namespace (made with `ip netns add`);
// false and `error` where that cannot be (and on Windows, which has none).
bool EnterNetworkNamespace(const std::string& name, std::string& error);

// Bytes sent or received (> 0), 0 for a peer's orderly end, < 0 on an error.
long Send(Handle socket, const char* data, std::size_t size);
long Receive(Handle socket, char* data, std::size_t size);
// Whether the last failed call was interrupted by a signal and may be tried again.
bool Interrupted();

void ShutdownBoth(Handle socket);
// The next Close sends a reset instead of an orderly end (zero linger).
void SetAbortiveClose(Handle socket);
void Close(Handle socket);

// A wake-up other threads can raise to end a WaitReadable at once (a pipe on Linux, a loopback
// datagram socket on Windows). Raised for good: the read end stays readable.
class WakeChannel {
public:
    WakeChannel();
    ~WakeChannel();
    WakeChannel(const WakeChannel&) = delete;
    WakeChannel& operator=(const WakeChannel&) = delete;

    void Raise();
    // What WaitReadable watches.
    Handle ReadEnd() const { return m_read; }

private:
    Handle m_read = kInvalid;
    Handle m_write = kInvalid;
};

enum class Ready { Readable, Woken, TimedOut, Failed };
// Waits up to `timeoutMs` for `socket` to have bytes (or a connection, or its end) to read.
Ready WaitReadable(Handle socket, const WakeChannel& wake, int timeoutMs);

}  // namespace Velmora::TestSupport::TestSocket
