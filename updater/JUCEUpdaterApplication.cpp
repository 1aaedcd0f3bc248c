#include "JUCEUpdaterApplication.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "CommandLine.h"
#include "Translation.h"
#include "UpdaterLookAndFeel.h"
#include "UpdaterWindow.h"
#include "common/PathText.h"
#include "platform/ProcessArguments.h"
#include "platform/Relaunch.h"

namespace Velmora::Updater {

std::vector<std::string> JUCEUpdaterApplication::relaunchArgs;
bool JUCEUpdaterApplication::relaunchRequested = false;
int JUCEUpdaterApplication::exitStatus = 0;
const std::string JUCEUpdaterApplication::defaultResourcesServer = UPDATER_DEFAULT_RESOURCES_SERVER;
std::unique_ptr<UpdateStarter> JUCEUpdaterApplication::startedUpdate;

JUCEUpdaterApplication::JUCEUpdaterApplication() = default;

JUCEUpdaterApplication::~JUCEUpdaterApplication() {
    m_lookAndFeel.reset();
    m_mainWindow.reset();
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
    relaunchArgs = commandLine.relaunchArgs;

    // The entry point has answered every other command line (usage, help, errors) already, and
    // started the update of every one it left to the window.
    if (!commandLine.valid || startedUpdate == nullptr) EndProcess(1);

    StartUserInterface(std::move(startedUpdate));
}

void JUCEUpdaterApplication::StartUserInterface(std::unique_ptr<UpdateStarter> update) {
    LimitRepaintRate();
    auto lookAndFeel = std::make_unique<UpdaterLookAndFeel>();
    lookAndFeel->setColour(juce::ProgressBar::foregroundColourId, juce::Colours::lightblue);
    // Before any component exists: a label keeps the typeface its font first resolved to, so a
    // face chosen later would leave the message in the default one (boxes for CJK texts).
    lookAndFeel->UseTypefaceFor(UpdaterWindow::Texts(), Translation::Language());
    juce::LookAndFeel::setDefaultLookAndFeel(lookAndFeel.get());
    m_lookAndFeel = std::move(lookAndFeel);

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
        exitStatus = m_mainWindow->EndStatus();
    }
    m_mainWindow.reset();
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

void JUCEUpdaterApplication::anotherInstanceStarted(const juce::String& /*commandLine*/) {}

void JUCEUpdaterApplication::systemRequestedQuit() {
    quit();
}

void JUCEUpdaterApplication::suspended() {}

void JUCEUpdaterApplication::resumed() {}

std::string JUCEUpdaterApplication::ProgramPath(const std::string& firstRelaunchArg) {
    return UnquotePath(firstRelaunchArg);
}

void JUCEUpdaterApplication::RelaunchStep() {
    if (!relaunchRequested || relaunchArgs.empty()) return;
    // Lines written with no line end must reach the output before the process image goes.
    std::cout.flush();
    const bool started = Platform::RelaunchProcess(ProgramPath(relaunchArgs.front()), relaunchArgs);
    EndProcess(started ? 0 : 1);
}

void JUCEUpdaterApplication::EndProcess(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace Velmora::Updater
