#pragma once
// An X display that takes connections and never answers, as a hung X server or one that is still
// starting: a socket listening on 127.0.0.1 at the port of a free display number (6000 + n), that
// never accepts; the kernel completes the clients' connections and their setup requests wait for
// ever. Close() lets them go: waiting clients see the connection reset, later ones are refused.
// Owned by one test.

#include <string>

namespace Velmora::TestSupport {

class SilentDisplay {
public:
    SilentDisplay();
    ~SilentDisplay();
    SilentDisplay(const SilentDisplay&) = delete;
    SilentDisplay& operator=(const SilentDisplay&) = delete;

    // The value of DISPLAY that names it ("127.0.0.1:<n>").
    std::string Name() const { return "127.0.0.1:" + std::to_string(m_number); }
    void Close();

private:
    int m_fd = -1;
    int m_number = 0;
};

}  // namespace Velmora::TestSupport
