#include "FrameworkMain.h"

#include <juce_gui_basics/juce_gui_basics.h>

// The framework reads the command line itself on Windows (as UTF-16).

namespace Velmora::Updater {

int RunFrameworkMain(int, char*[]) { return juce::JUCEApplicationBase::main(); }

}  // namespace Velmora::Updater
