#pragma once
// Whether a graphical display can be used by this process, asked before any GUI framework is
// started (a framework that starts without one fails later and harder). Any thread.

#include <chrono>

namespace Velmora::Platform {

enum class DisplayAnswer {
    Available,  // a display server answers
    Missing,    // none is named, or the one named refuses or cannot be reached
    Silent,     // the X server named takes the connection but has not answered within the time given
};

// Windows: Available unless the process's window station is invisible (a service's).
// On Linux: Available when WAYLAND_DISPLAY is set, or DISPLAY is set and an X connection to it
// opens (libX11 is loaded for the test only; without it there is no display). The X connection is
// first tried on a thread of its own: when it has not opened or failed within `within`, the answer
// is Silent and that thread is left waiting on the display, harmlessly, until the process ends;
// otherwise it is opened once more on the calling thread, the one the GUI framework will use.
DisplayAnswer ProbeDisplay(std::chrono::milliseconds within);

}  // namespace Velmora::Platform
