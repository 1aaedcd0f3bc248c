/*
 * Counts steady-clock ticks of 100 ns and converts them to the chosen unit only when read.
 */
#include "common/Timing.h"

#include <chrono>

#include "common/Log.h"

namespace Velmora {
namespace {

// Elapsed time must not jump with the wall clock.
std::int64_t NowTicks() {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

CTiming::CTiming(std::string name, bool inMilliseconds)
    : m_name(std::move(name)), m_inMilliseconds(inMilliseconds) {
    m_start = NowTicks();
}

CTiming::~CTiming() {
    // Inside a destructor the virtual calls resolve to this class, so overrides in a derived class
    // do not shape this line.
    const std::int64_t elapsed = Elapsed();
    VELMORA_LOG("timing", LogNotice, m_name << " : " << elapsed << " " << UnitName());
}

std::int64_t CTiming::Elapsed() {
    m_stop = NowTicks();
    // Division truncates: 25,999 ticks give 2 ms or 2599 micros.
    return (m_stop - m_start) / (m_inMilliseconds ? 10000 : 10);
}

std::string CTiming::UnitName() const {
    return m_inMilliseconds ? "ms" : "micros";
}

}  // namespace Velmora
