#include "platform/WakeSignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace Velmora::Platform {
namespace {

int Descriptor() {
    // Made on first use and kept for the life of the process.
    static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

}  // namespace

int WakeSignal::Fd() { return Descriptor(); }

void WakeSignal::Raise() {
    const int fd = Descriptor();
    if (fd < 0) return;
    const std::uint64_t one = 1;
    // A full counter (never in practice) is still raised: nothing to do on failure.
    [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

bool WakeSignal::Take() {
    const int fd = Descriptor();
    std::uint64_t count = 0;
    return fd >= 0 && ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

bool WakeSignal::WaitAndTake(int timeoutMs) {
    const int fd = Descriptor();
    if (fd < 0) {
        ::usleep(static_cast<useconds_t>(timeoutMs) * 1000u);
        return false;
    }
    pollfd entry{fd, POLLIN, 0};
    ::poll(&entry, 1, timeoutMs);
    return Take();
}

}  // namespace Velmora::Platform
