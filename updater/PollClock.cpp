#include "PollClock.h"

#include "LoopDescriptors.h"

#include <algorithm>
#include <utility>

namespace Velmora::Updater {

PollClock::PollClock(juce::Component& window, int intervalMs, std::function<void()> tick)
    : m_interval(intervalMs),
      m_tick(std::move(tick)),
      m_alive(std::make_shared<PollClock*>(this)),
      m_lastPoll(Clock::now()) {
    m_timer = std::make_unique<Platform::PeriodicTimer>(intervalMs);
    // The event loop may run this callback from a readiness it saw before a frame in the same
    // pass re-armed the timer, or before this clock was destroyed: it checks both first.
    const bool watched = m_timer->Valid() && WatchLoopDescriptor(m_timer->Fd(), [alive = m_alive](int) {
        PollClock* clock = *alive;
        if (clock == nullptr || !clock->m_timer->Take()) return;
        // A full interval from this poll, also when the loop came late: no catching up in a burst.
        clock->m_timer->Restart(static_cast<int>(clock->m_interval.count()));
        clock->m_timerDue = Clock::now() + clock->m_interval;
        clock->Tick();
    });
    if (!watched) {
        m_timer.reset();
        startTimer(intervalMs);
        return;
    }
    m_timerDue = m_lastPoll + m_interval;
    m_frames = std::make_unique<juce::VBlankAttachment>(&window, [this] { OnFrame(); });
}

PollClock::~PollClock() {
    *m_alive = nullptr;
    stopTimer();
    m_frames.reset();
    if (m_timer != nullptr) UnwatchLoopDescriptor(m_timer->Fd());
}

void PollClock::OnFrame() {
    const Clock::time_point now = Clock::now();
    if (m_lastFrame != Clock::time_point()) m_frame = now - m_lastFrame;
    m_lastFrame = now;
    // Half a frame early is nearer than the next frame, which would come half a frame late.
    const Clock::duration early = std::min<Clock::duration>(m_frame, m_interval) / 2;
    const bool due = now - m_lastPoll >= m_interval - early;
    // The timer stays half an interval behind the poll that is due next, while frames come.
    const Clock::time_point behind = (due ? now : m_lastPoll) + m_interval + m_interval / 2;
    if (m_timerDue < behind - m_interval / 4) {
        const auto delay = std::chrono::ceil<std::chrono::milliseconds>(behind - now).count();
        m_timer->Restart(static_cast<int>(std::max<decltype(delay)>(delay, 1)));
        m_timerDue = behind;
    }
    if (due) Tick();
}

void PollClock::Tick() {
    m_lastPoll = Clock::now();
    // Last: the poll may end the window, and this clock with it.
    m_tick();
}

void PollClock::timerCallback() {
    m_tick();
}

}  // namespace Velmora::Updater
