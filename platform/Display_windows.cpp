#include "platform/Display.h"

#include "platform/Win32_windows.h"

// A Windows session has its desktop from the start: the display is there unless the process runs
// in a window station nobody sees (a service's, or a scheduled task's without a logged-on user).

namespace Velmora::Platform {

DisplayAnswer ProbeDisplay(std::chrono::milliseconds) {
    const HWINSTA station = ::GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    if (station == nullptr || !::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) {
        return DisplayAnswer::Missing;
    }
    return (flags.dwFlags & WSF_VISIBLE) != 0 ? DisplayAnswer::Available : DisplayAnswer::Missing;
}

}  // namespace Velmora::Platform
