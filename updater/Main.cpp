// Process entry of the updater: runs the JUCE application, then starts the updated product in
// place of this process when the window asked for it.

#include <juce_gui_basics/juce_gui_basics.h>

#include "JUCEUpdaterApplication.h"
#include "common/Log.h"

namespace {

juce::JUCEApplicationBase* CreateUpdaterApplication() {
    return new Velmora::Updater::JUCEUpdaterApplication();
}

}  // namespace

int main(int argc, char* argv[]) {
    juce::JUCEApplicationBase::createInstance = &CreateUpdaterApplication;
    // The framework's own result is not the updater's: every ordinary end is status 0.
    juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));

    Velmora::Updater::JUCEUpdaterApplication::RelaunchStep();

    Velmora::CLog::GetInstance();
    Velmora::CLog::DestroyInstance();
    return 0;
}
