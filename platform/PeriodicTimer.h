#pragma once
// A periodic timer as a file descriptor that becomes readable at each period, for an event loop
// that already waits on descriptors: the loop's own thread wakes at each period, and no other
// thread is involved. Windows has no such loop: there the timer is never Valid. Owned and used by
// one thread.

namespace Velmora::Platform {

class PeriodicTimer {
public:
    // Starts at once; Valid() is false when the system could not make the timer.
    explicit PeriodicTimer(int intervalMs);
    ~PeriodicTimer();
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;

    bool Valid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    // Takes the expirations so far: false when there were none (the descriptor was found ready
    // before a Restart that dropped them).
    bool Take();
    // Moves the next expiration to `delayMs` from now (the period stays) and drops those not
    // taken, so the descriptor stops being readable until then.
    void Restart(int delayMs);

private:
    int m_fd = -1;
    int m_intervalMs;
};

}  // namespace Velmora::Platform
