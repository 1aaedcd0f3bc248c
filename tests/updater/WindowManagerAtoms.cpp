// The window-manager atoms the GUI framework looks up without making them: a bare X server (no
// window manager) has none until a client makes them, and a window made without them is refused.
// Apart from the tests that use it: Xlib's macros clash with theirs.

#include <X11/Xlib.h>

#include <initializer_list>

namespace Velmora::TestSupport {

// Makes them on the default display; the connection stays open for the rest of the program, so
// that they stay. False when there is no display.
bool MakeWindowManagerAtoms() {
    static Display* const display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                             "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                             "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_MOTIF_WM_HINTS", "_NET_WM_ALLOWED_ACTIONS",
                             "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_MOVE",
                             "_NET_WM_STATE_ABOVE"}) {
        XInternAtom(display, name, False);
    }
    XSync(display, False);
    return true;
}

}  // namespace Velmora::TestSupport
