#pragma once
// The process's one "something finished" signal, also as a file descriptor an event loop can wait
// on (Linux): worker threads raise it when a download or an installation ends, so the loop's next
// poll comes at once instead of at its next period. Raise may be called from any thread; Fd and
// Take belong to the loop's thread. Never fails: where there is no descriptor (Windows, or none
// could be made) Fd is -1; without any means at all Raise does nothing.

namespace Velmora::Platform {

class WakeSignal {
public:
    // Readable while raised and not yet taken (-1 when the system could not make it).
    static int Fd();
    static void Raise();
    // Clears the signal; true when it had been raised.
    static bool Take();
    // Waits up to `timeoutMs` for the signal (or returns at once when it is raised), then takes it.
    static bool WaitAndTake(int timeoutMs);
};

}  // namespace Velmora::Platform
