#pragma once
// An X server of the test's own (Xvfb on a free display number), made the process's DISPLAY
// while it lives, with the window-manager atoms the GUI framework looks up without making them
// (a bare server has none, and a window made without them is refused). Windows a test puts on
// the desktop there cannot disturb the other tests' windows on the shared display, nor they it.
// One per process at a time, made before the GUI framework opens its display.

#include <optional>
#include <string>

namespace Velmora::TestSupport {

class PrivateDisplay {
public:
    PrivateDisplay();
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // False when the server did not start (the reason in Error()).
    bool Ready() const { return m_ready; }
    const std::string& Error() const { return m_error; }

private:
    int m_pid = -1;
    bool m_ready = false;
    std::string m_error;
    std::optional<std::string> m_previous;  // DISPLAY before (none: unset), restored at the end
};

}  // namespace Velmora::TestSupport
