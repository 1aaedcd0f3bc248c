/*
 * Talks to the X server directly: one function creates atoms over a connection it keeps, the other
 * sends a window a close message over a short-lived one.
 */
#include "WindowRequests.h"

#include <cstdlib>

// Last: its macros (Status, None, True...) must not reach other headers.
#include <X11/Xlib.h>

namespace Velmora::TestSupport {

void PrepareWindowManagerAtoms() {
    // Opened on the first call only; a failed open is kept too, so later calls return without
    // retrying.
    static Display* display = ::XOpenDisplay(nullptr);
    if (display == nullptr) return;
    ::XInternAtom(display, "WM_PROTOCOLS", False);
    ::XInternAtom(display, "WM_DELETE_WINDOW", False);
    ::XInternAtom(display, "WM_TAKE_FOCUS", False);
    ::XInternAtom(display, "_NET_WM_PING", False);
    ::XSync(display, False);
}

bool RequestClose(const std::string& window) {
    Display* display = ::XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    // Base 10 only: an id written as "0x1f" would parse as 0.
    const ::Window id = std::strtoul(window.c_str(), nullptr, 10);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = ::XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(::XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    const Status sent = ::XSendEvent(display, id, False, NoEventMask, &event);
    ::XFlush(display);
    ::XCloseDisplay(display);
    return sent != 0;
}

}  // namespace Velmora::TestSupport
