#include "JUCEUpdaterApplication.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "CommandLine.h"
#include "OtherUpdateWindow.h"
#include "Translation.h"
#include "UpdaterLookAndFeel.h"
#include "UpdaterWindow.h"
#include "platform/ProcessArguments.h"

namespace Velmora::Updater {

bool JUCEUpdaterApplication::relaunchRequested = false;
std::optional<InstalledRelease> JUCEUpdaterApplication::installedRelease;
int JUCEUpdaterApplication::exitStatus = 0;
const std::string JUCEUpdaterApplication::defaultResourcesServer = UPDATER_DEFAULT_RESOURCES_SERVER;
std::unique_ptr<UpdateStarter> JUCEUpdaterApplication::startedUpdate;
std::unique_ptr<UpdateLock> JUCEUpdaterApplication::otherUpdate;

JUCEUpdaterApplication::JUCEUpdaterApplication() = default;

JUCEUpdaterApplication::~JUCEUpdaterApplication() {
    m_lookAndFeel.reset();
    m_mainWindow.reset();
    m_otherUpdateWindow.reset();
}

const juce::String JUCEUpdaterApplication::getApplicationName() {
    return UPDATER_APPLICATION_NAME;
}

const juce::String JUCEUpdaterApplication::getApplicationVersion() {
    return UPDATER_APPLICATION_VERSION;
}

bool JUCEUpdaterApplication::moreThanOneInstanceAllowed() {
    return true;
}

void JUCEUpdaterApplication::initialise(const juce::String& /*commandLine*/) {
    // JUCE's joined command line loses empty arguments and quoting; the process's own list is exact.
    const CommandLine commandLine = CommandLine::Parse(Platform::GetProcessArguments());

    // The entry point has answered every other command line (usage, help, errors) already, and
    // started the update of every one it left to the window, unless another updater of the
    // product runs.
    if (!commandLine.valid || (startedUpdate == nullptr && otherUpdate == nullptr)) EndProcess(1);

    if (startedUpdate == nullptr) {
        StartOtherUpdateWindow(std::move(otherUpdate));
        return;
    }
    StartUserInterface(std::move(startedUpdate));
}

void JUCEUpdaterApplication::UseLookAndFeel() {
    LimitRepaintRate();
    auto lookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    lookAndFeel->setColour(juce::ProgressBar::foregroundColourId, juce::Colours::lightblue);
    // Before any component exists: a label keeps the typeface its font first resolved to, so a
    // face chosen later would leave the message in the default one (boxes for CJK texts).
    lookAndFeel->UseTypefaceFor(UpdaterWindow::Texts(), Translation::Language());
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());
    m_lookAndFeel = std::move(lookAndFeel);
}

void JUCEUpdaterApplication::StartOtherUpdateWindow(std::unique_ptr<UpdateLock> lock) {
    UseLookAndFeel();
    m_otherUpdateWindow = std::make_unique<OtherUpdateWindow>(std::move(lock));
    m_otherUpdateWindow->Start();
}

void JUCEUpdaterApplication::StartUserInterface(std::unique_ptr<UpdateStarter> update) {
    UseLookAndFeel();

    m_mainWindow.reset();
    m_mainWindow = std::make_unique<UpdaterWindow>(std::move(update));
    m_mainWindow->Start();
}

void JUCEUpdaterApplication::LimitRepaintRate() {
    // JUCE repaints a window only from a per-window timer that runs at the screen's refresh rate
    // (100 Hz when the screen reports none, as Xvfb does): each tick wakes its timer thread and
    // the message thread, even when nothing changed, which is most of what a stalled download
    // costs. The window changes at most once per poll, so the poll's rate is enough. The rate
    // is read from the display list when a window is created or moved.
    auto& displays = const_cast<juce::Displays&>(juce::Desktop::getInstance().getDisplays());
    for (juce::Displays::Display& display : displays.displays) {
        const double screen = display.verticalFrequencyHz.value_or(kRepaintRateHz);
        display.verticalFrequencyHz = std::min(screen > 0.0 ? screen : kRepaintRateHz, kRepaintRateHz);
    }
}

void JUCEUpdaterApplication::shutdown() {
    ShutdownUserInterface();
}

void JUCEUpdaterApplication::ShutdownUserInterface() {
    if (m_mainWindow != nullptr) {
        relaunchRequested = m_mainWindow->RelaunchRequested();
        installedRelease = m_mainWindow->Installed();
        exitStatus = m_mainWindow->EndStatus();
    }
    m_mainWindow.reset();
    m_otherUpdateWindow.reset();
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String& /*commandLine*/) {}

void JUCEUpdaterApplication::systemRequestedQuit() {
    quit();
}

void JUCEUpdaterApplication::suspended() {}

void JUCEUpdaterApplication::resumed() {}

void JUCEUpdaterApplication::EndProcess(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace Velmora::Updater
