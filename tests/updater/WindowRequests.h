#pragma once
// What a window manager does for the user, done by a test on a display that has none: the atoms
// a window manager makes (the GUI framework looks them up only if they exist when it starts, and
// without them a close request could never reach its window), and the close request that the
// title bar's close box sends. Any thread; each call opens a connection of its own.

#include <string>

namespace Velmora::TestSupport {

// Creates the window-manager atoms on the display (call before any updater starts). The
// connection stays open, as a virtual server forgets its atoms when its last client leaves.
void PrepareWindowManagerAtoms();
// WM_DELETE_WINDOW sent to `window` (its id in decimal, as xdotool prints it); false when the
// display or the window could not be reached.
bool RequestClose(const std::string& window);

}  // namespace Velmora::TestSupport
