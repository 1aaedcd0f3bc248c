#pragma once
// Scope timer: measures from construction to destruction and then logs "name : N unit" on the
// "timing" channel at level "notice" (filtered out unless that channel is raised).

#include <cstdint>
#include <string>

namespace Velmora {

class CTiming {
public:
    CTiming(std::string name, bool inMilliseconds);
    virtual ~CTiming();
    CTiming(const CTiming&) = delete;
    CTiming& operator=(const CTiming&) = delete;

    // Stops the timer and returns the time since construction in the timer's unit.
    virtual std::int64_t Elapsed();
    virtual std::string UnitName() const;

private:
    std::string m_name;
    bool m_inMilliseconds;
    std::int64_t m_start = 0;
    std::int64_t m_stop = 0;
};

}  // namespace Velmora
