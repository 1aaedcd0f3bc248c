#include "platform/PeriodicTimer.h"

#include <sys/timerfd.h>
#include <unistd.h>

namespace Velmora::Platform {

PeriodicTimer::PeriodicTimer(int intervalMs) {
    m_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd < 0) return;
    itimerspec period{};
    period.it_interval.tv_sec = intervalMs / 1000;
    period.it_interval.tv_nsec = static_cast<long>(intervalMs % 1000) * 1000000L;
    period.it_value = period.it_interval;
    if (::timerfd_settime(m_fd, 0, &period, nullptr) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

PeriodicTimer::~PeriodicTimer() {
    if (m_fd >= 0) ::close(m_fd);
}

std::uint64_t PeriodicTimer::Acknowledge() {
    std::uint64_t expirations = 0;
    if (m_fd < 0 || ::read(m_fd, &expirations, sizeof expirations) != static_cast<ssize_t>(sizeof expirations)) {
        return 0;
    }
    return expirations;
}

}  // namespace Velmora::Platform
