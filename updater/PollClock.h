#pragma once
// The window's poll clock: calls `tick` about every `intervalMs` on the message thread. The GUI
// framework already wakes the message thread at every display frame of the window, to repaint;
// the poll rides the first frame that comes at least the interval, less half a frame, after the
// last poll, so that it costs no wake of its own. A timer descriptor watched by the message loop
// stands behind the frames: it fires only when no frame came for half an interval longer, and
// then every interval. Where the system has no such timer, the framework's timer ticks instead
// (frames unused). Made, used and destroyed on the message thread; borrows the window.

#include <chrono>
#include <functional>
#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "platform/PeriodicTimer.h"

namespace Velmora::Updater {

class PollClock final : private juce::Timer {
public:
    // Starts at once; the window must be on the desktop.
    PollClock(juce::Component& window, int intervalMs, std::function<void()> tick);
    ~PollClock() override;
    PollClock(const PollClock&) = delete;
    PollClock& operator=(const PollClock&) = delete;

private:
    using Clock = std::chrono::steady_clock;

    void OnFrame();
    void Tick();
    void timerCallback() override;

    const std::chrono::milliseconds m_interval;
    std::function<void()> m_tick;
    // This clock while it lives, null after: shared with the event loop's copy of its callback.
    std::shared_ptr<PollClock*> m_alive;
    std::unique_ptr<Platform::PeriodicTimer> m_timer;
    std::unique_ptr<juce::VBlankAttachment> m_frames;
    Clock::time_point m_lastPoll;
    Clock::time_point m_lastFrame;
    Clock::time_point m_timerDue;  // when the timer descriptor fires next
    Clock::duration m_frame{};  // the last interval between two frames; zero until known
};

}  // namespace Velmora::Updater
