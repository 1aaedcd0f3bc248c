/*
 * Drives a non-blocking timerfd on the monotonic clock, so setting the system time does not shift
 * its periods. The constructor arms it, Take reads and so clears the expiration count, and Restart
 * arms it again with another first delay.
 */
#include "platform/PeriodicTimer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>

namespace Velmora::Platform {

namespace {

timespec Milliseconds(int ms) {
    timespec value{};
    value.tv_sec = ms / 1000;
    // 1500 ms becomes 1 s and 500000000 ns.
    value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return value;
}

}  // namespace

PeriodicTimer::PeriodicTimer(int intervalMs) : m_intervalMs(intervalMs) {
    m_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd < 0) return;
    itimerspec period{};
    period.it_interval = Milliseconds(intervalMs);
    // A zero it_value would leave the timer disarmed, so the first expiration comes one period
    // from now.
    period.it_value = period.it_interval;
    if (::timerfd_settime(m_fd, 0, &period, nullptr) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void PeriodicTimer::Restart(int delayMs) {
    if (m_fd < 0) return;
    itimerspec period{};
    period.it_interval = Milliseconds(m_intervalMs);
    period.it_value = Milliseconds(delayMs);
    // Setting the timer also resets the expirations not yet read.
    ::timerfd_settime(m_fd, 0, &period, nullptr);
}

bool PeriodicTimer::Take() {
    std::uint64_t expirations = 0;
    return m_fd >= 0 && ::read(m_fd, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations) &&
           expirations > 0;
}

PeriodicTimer::~PeriodicTimer() {
    if (m_fd >= 0) ::close(m_fd);
}

}  // namespace Velmora::Platform
