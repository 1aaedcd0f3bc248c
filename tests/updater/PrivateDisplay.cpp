#include "PrivateDisplay.h"

// Xlib apart from the tests that use this: its macros clash with theirs.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

namespace Velmora::TestSupport {
namespace {

// Makes the atoms on `name`; the connection stays open for the rest of the program, so that
// they stay. False when the display does not answer.
bool MakeWindowManagerAtoms(const std::string& name) {
    Display* const display = XOpenDisplay(name.c_str());
    if (display == nullptr) return false;
    for (const char* atom : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                             "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN",
                             "_NET_FRAME_EXTENTS", "_NET_WORKAREA", "_MOTIF_WM_HINTS", "_NET_WM_ALLOWED_ACTIONS",
                             "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_ACTION_CLOSE", "_NET_WM_ACTION_MOVE",
                             "_NET_WM_STATE_ABOVE"}) {
        XInternAtom(display, atom, False);
    }
    XSync(display, False);
    return true;
}

}  // namespace

PrivateDisplay::PrivateDisplay() {
    if (const char* previous = std::getenv("DISPLAY"); previous != nullptr) m_previous = previous;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        m_error = "no pipe";
        return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        // The server writes its display number to descriptor 3 once it listens.
        ::dup2(pipe[1], 3);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe[1]);
    std::string number;
    char c = 0;
    while (m_pid > 0 && ::read(pipe[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(pipe[0]);
    if (m_pid < 0 || number.empty()) {
        m_error = "Xvfb did not start";
        return;
    }
    const std::string name = ":" + number;
    ::setenv("DISPLAY", name.c_str(), 1);
    m_ready = MakeWindowManagerAtoms(name);
    if (!m_ready) m_error = "Xvfb on " + name + " does not answer";
}

PrivateDisplay::~PrivateDisplay() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    if (m_previous) {
        ::setenv("DISPLAY", m_previous->c_str(), 1);
    } else {
        ::unsetenv("DISPLAY");
    }
}

}  // namespace Velmora::TestSupport
