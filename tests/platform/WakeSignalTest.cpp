#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

#include "platform/WakeSignal.h"

using Velmora::Platform::WakeSignal;

namespace {

bool Readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

}  // namespace

TEST(WakeSignal, ARaiseFromAnotherThreadWakesTheWaiterOnceUntilTaken) {
    ASSERT_GE(WakeSignal::Fd(), 0);
    WakeSignal::Take();
    EXPECT_FALSE(Readable(WakeSignal::Fd()));
    EXPECT_FALSE(WakeSignal::WaitAndTake(1));  // nothing raised: the period passes

    // Two raises before the loop looks are one wake-up.
    std::thread worker([] {
        WakeSignal::Raise();
        WakeSignal::Raise();
    });
    worker.join();
    EXPECT_TRUE(Readable(WakeSignal::Fd()));
    // Raised already: the wait returns at once however long it may take (a minute here).
    EXPECT_TRUE(WakeSignal::WaitAndTake(60000));
    EXPECT_FALSE(Readable(WakeSignal::Fd()));
    EXPECT_FALSE(WakeSignal::Take());
}
