#pragma once
// Runs the GUI framework's application (the one createInstance names) to its end on this thread
// and answers its status. The framework reads the process's arguments its own way on each system:
// from main's argc/argv on Linux, from the process's command line on Windows. Main thread only.

namespace Velmora::Updater {

int RunFrameworkMain(int argc, char* argv[]);

}  // namespace Velmora::Updater
