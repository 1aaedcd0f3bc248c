#pragma once
// Whether a graphical display can be used by this process, asked before any GUI framework is
// started (a framework that starts without one fails later and harder). Any thread.

namespace Velmora::Platform {

// True when a display server answers: on Linux, WAYLAND_DISPLAY is set, or DISPLAY is set and an
// X connection to it opens (libX11 is loaded for the test only; without it there is no display).
bool DisplayAvailable();

}  // namespace Velmora::Platform
