/*
 * Hands the caller's arguments to the framework's main and returns its status.
 */
#include "FrameworkMain.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace Velmora::Updater {

int RunFrameworkMain(int argc, char* argv[]) {
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}

}  // namespace Velmora::Updater
