// The window's poll clock: about every interval, riding the display frames of a window on the
// desktop (every 10 ms here: Xvfb states no refresh rate), and on its own timer for a component
// that has no frames. Both run at once in one message loop of two seconds, as the window runs
// them, while another descriptor's callback holds the loop up now and then (a frame and the timer
// then come due in one pass of the loop).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "PollClock.h"
#include "PrivateDisplay.h"
#include "platform/PeriodicTimer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Velmora::Updater::PollClock;

// Made as the updater's window is: on the desktop, with the system's title bar.
class Window final : public juce::DocumentWindow {
public:
    Window() : juce::DocumentWindow("poll", juce::Colours::grey, juce::DocumentWindow::closeButton, true) {
        setUsingNativeTitleBar(true);
        centreWithSize(120, 60);
        setVisible(true);
    }
};

}  // namespace

TEST(PollClock, TicksAboutEveryIntervalWithFramesAndWithoutAndNeverTwiceAtOnce) {
    // Its window on a display of its own: it would cover the other tests' windows on the shared one.
    const Velmora::TestSupport::PrivateDisplay display;
    ASSERT_TRUE(display.Ready()) << display.Error();
    const juce::ScopedJuceInitialiser_GUI juce;
    constexpr int kIntervalMs = 50;
    Window window;
    juce::Component noFrames;  // never on the desktop: no frames reach it
    int frames = 0;
    const juce::VBlankAttachment counter(&window, [&frames] { ++frames; });
    // Every third of a second, the loop is held up for 120 ms.
    Velmora::Platform::PeriodicTimer holdUp(333);
    ASSERT_TRUE(holdUp.Valid());
    juce::LinuxEventLoop::registerFdCallback(holdUp.Fd(), [&holdUp](int) {
        holdUp.Take();
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
    });
    std::vector<Clock::time_point> withFrames, withoutFrames;
    {
        PollClock framed(window, kIntervalMs, [&] { withFrames.push_back(Clock::now()); });
        PollClock unframed(noFrames, kIntervalMs, [&] { withoutFrames.push_back(Clock::now()); });
        juce::Timer::callAfterDelay(2000, [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        juce::MessageManager::getInstance()->runDispatchLoop();
    }
    juce::LinuxEventLoop::unregisterFdCallback(holdUp.Fd());
    EXPECT_GT(frames, 10) << "the window has display frames to ride";
    for (const auto* ticks : {&withFrames, &withoutFrames}) {
        SCOPED_TRACE(ticks == &withFrames ? "a window on the desktop" : "a component without frames");
        // 40 at the interval; the hold-ups and a loaded machine delay some.
        EXPECT_GE(ticks->size(), 15u);
        EXPECT_LE(ticks->size(), 42u);
        for (std::size_t i = 1; i < ticks->size(); ++i) {
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>((*ticks)[i] - (*ticks)[i - 1]);
            EXPECT_GE(gap.count(), kIntervalMs / 2) << "tick " << i;
        }
    }
}
