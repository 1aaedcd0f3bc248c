#include "platform/PeriodicTimer.h"

// No event loop on Windows waits on descriptors: the timer is never Valid, and its users fall back
// to the GUI framework's own timer.

namespace Velmora::Platform {

PeriodicTimer::PeriodicTimer(int intervalMs) : m_intervalMs(intervalMs) {}

PeriodicTimer::~PeriodicTimer() = default;

bool PeriodicTimer::Take() { return false; }

void PeriodicTimer::Restart(int) {}

}  // namespace Velmora::Platform
