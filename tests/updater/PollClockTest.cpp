// The window's poll clock: about every interval, riding the display frames of a window on the
// desktop, and on its own timer for a component that has no frames. Both run at once in one
// message loop of two seconds, as the window runs them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <juce_gui_basics/juce_gui_basics.h>

#include "PollClock.h"

namespace {

using Clock = std::chrono::steady_clock;
using Velmora::Updater::PollClock;

class Window final : public juce::DocumentWindow {
public:
    // With the system's title bar, as the updater's window: the framework's own kind asks for
    // window-manager atoms that a bare X server lacks.
    Window() : juce::DocumentWindow("poll", juce::Colours::grey, 0, false) {
        setUsingNativeTitleBar(true);
        setBounds(0, 0, 120, 60);
        setVisible(true);
    }
};

}  // namespace

TEST(PollClock, TicksAboutEveryIntervalWithFramesAndWithout) {
    const juce::ScopedJuceInitialiser_GUI juce;
    constexpr int kIntervalMs = 50;
    Window window;
    juce::Component noFrames;  // never on the desktop: no frames reach it
    std::vector<Clock::time_point> withFrames, withoutFrames;
    {
        PollClock framed(window, kIntervalMs, [&] { withFrames.push_back(Clock::now()); });
        PollClock unframed(noFrames, kIntervalMs, [&] { withoutFrames.push_back(Clock::now()); });
        juce::Timer::callAfterDelay(2000, [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        juce::MessageManager::getInstance()->runDispatchLoop();
    }
    for (const auto* ticks : {&withFrames, &withoutFrames}) {
        SCOPED_TRACE(ticks == &withFrames ? "a window on the desktop" : "a component without frames");
        // 40 at the interval; a loaded machine delays some, none comes twice.
        EXPECT_GE(ticks->size(), 20u);
        EXPECT_LE(ticks->size(), 42u);
        for (std::size_t i = 1; i < ticks->size(); ++i) {
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>((*ticks)[i] - (*ticks)[i - 1]);
            EXPECT_GE(gap.count(), kIntervalMs / 2) << "tick " << i;
        }
    }
}
