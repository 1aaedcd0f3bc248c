#pragma once
// Ends a network exchange that takes longer than its limit, however slowly the other side sends:
// a thread of its own waits for the deadline and then shuts down the socket the exchange reads
// from, so that a read blocked on a server that trickles its answer returns at once (end of
// stream or an error), and so does every later read of that socket. The socket is only shut
// down, never closed: its owner closes it (a watched socket is held through a descriptor of our
// own, released by Unwatch). Watch, Unwatch and Expired are called from the exchange's own
// thread, End from any thread; the destructor stops the waiting thread (nothing is shut down
// after it). Without a limit there is no thread: only End ends the exchange.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/SocketHandle.h"

namespace Velmora::Platform {

class SocketDeadline {
public:
    explicit SocketDeadline(std::chrono::milliseconds limit);
    SocketDeadline();
    ~SocketDeadline();
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    // The exchange reads from `socket` now (in place of any earlier one). Once the deadline has
    // passed, the socket is shut down at once.
    void Watch(SocketHandle socket);
    // The watched socket is no longer read from (its owner is about to close or replace it).
    void Unwatch();
    // The deadline has passed (or End was called).
    bool Expired() const;
    // Ends the exchange now, from any thread, as a passed deadline does: the watched socket is
    // shut down, and so is every socket watched later, until Renew.
    void End();
    // The next exchange may run again; called once the reader of the ended one has stopped.
    void Renew();

private:
    void Wait(std::chrono::steady_clock::time_point deadline);
    void ExpireLocked();
    void ReleaseLocked();
    // What differs by system (SocketDeadline_linux.cpp, _windows.cpp): a handle of our own of the
    // socket (kNoSocket when none can be had), its shutdown, and its release.
    static SocketHandle Duplicate(SocketHandle socket);
    static void ShutDown(SocketHandle own);
    static void Release(SocketHandle own);

    mutable std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_stopping = false;
    bool m_expired = false;
    SocketHandle m_own = kNoSocket;  // our own handle of the watched socket
    std::thread m_thread;
};

}  // namespace Velmora::Platform
