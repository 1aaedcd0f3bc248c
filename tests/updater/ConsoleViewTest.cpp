// The console's output: what a terminal and what a file receive for a run of messages and
// progress values, and outputs that fail.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ConsoleView.h"
#include "platform/Console.h"
#include "support/TestEnvironment.h"

namespace {

using Velmora::Platform::ConsoleOutput;
using Velmora::Platform::FileHandle;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::TempDir;
using Velmora::Updater::ConsoleView;

// Runs lists of messages and progress values through a ConsoleView and compares the exact bytes
// that arrive in a temporary file. Whether the view acts as on a terminal is a constructor flag,
// so a plain file serves for both modes. Render shows a run, says one closing line and reads the
// file back; the last test skips it and drives views over outputs that cannot be written.
struct Shown {
    const char* message;
    double progress;
    bool showProgress;
};

// The -1.0 entries ask for progress but have no figure: the message appears once, without a bar.
const std::vector<Shown> kRun = {
    {"Downloading latest version...", 0.0, true},
    {"Downloading latest version...", 0.004, true},   // still 0 %
    {"Downloading latest version...", 0.25, true},
    {"Downloading latest version...", 0.25, true},    // a stall: nothing new
    {"Downloading latest version...", 0.22, true},    // a resume goes back a little
    {"Downloading latest version...", 0.61, true},
    {"Downloading latest version...", 1.0, true},
    {"Install in progress...", -1.0, true},
    {"Install in progress...", -1.0, true},
};

std::string Render(bool terminal, const std::vector<Shown>& run) {
    TempDir dir;
    const std::string path = (dir / "out.txt").string();
    const FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    {
        // The inner scope ends the view before the file is read, so whatever it writes up to its
        // destruction is compared too.
        ConsoleView view(ConsoleOutput(file), terminal);
        for (const Shown& shown : run) view.Show(shown.message, shown.progress, shown.showProgress);
        view.Say("done");
    }
    return ReadFile(dir / "out.txt");
}

TEST(ConsoleViewTest, TerminalRedrawsOneLineOnlyWhenTheFigureChanges) {
    // The bar has 30 cells and rounds down: 25 % of 30 is 7.5, drawn as 7. The figure is padded to
    // three places, so each redraw covers the one before.
    const std::string bar0 = "[------------------------------]   0 %";
    const std::string bar25 = "[#######-----------------------]  25 %";
    const std::string bar22 = "[######------------------------]  22 %";
    const std::string bar61 = "[##################------------]  61 %";
    const std::string bar100 = "[##############################] 100 %";
    EXPECT_EQ(Render(true, kRun), "Downloading latest version...\n\r" + bar0 + "\r" + bar25 + "\r" + bar22 + "\r" +
                                      bar61 + "\r" + bar100 + "\nInstall in progress...\ndone\n");
}

TEST(ConsoleViewTest, FileGetsALineAtEachTenPercent) {
    // A jump prints every step it passes: 0.25 gives 10 and 20, and 0.61 gives 30 to 60. The step
    // back to 0.22 prints nothing.
    EXPECT_EQ(Render(false, kRun),
              "Downloading latest version...\n"
              "Progress:  10 %\nProgress:  20 %\nProgress:  30 %\nProgress:  40 %\nProgress:  50 %\n"
              "Progress:  60 %\nProgress:  70 %\nProgress:  80 %\nProgress:  90 %\nProgress: 100 %\n"
              "Install in progress...\ndone\n");
}

TEST(ConsoleViewTest, AFailureStandsAloneAndANewMessageStartsItsOwnSteps) {
    const std::vector<Shown> run = {
        {"Downloading latest version...", 0.35, true},
        {"Update failed.", 0.0, false},
        {"Downloading latest version...", 0.12, true},
    };
    // The steps start over after the failure although the message is the same as before, so 0.12
    // prints 10 % again.
    EXPECT_EQ(Render(false, run),
              "Downloading latest version...\nProgress:  10 %\nProgress:  20 %\nProgress:  30 %\n"
              "Update failed.\nDownloading latest version...\nProgress:  10 %\ndone\n");
    EXPECT_EQ(Render(true, run), "Downloading latest version...\n\r[##########--------------------]  35 %\n"
                                 "Update failed.\nDownloading latest version...\n"
                                 "\r[###---------------------------]  12 %\ndone\n");
}

TEST(ConsoleViewTest, OutputsThatFailAreIgnored) {
    // Has to come before the first write, as SIGPIPE would otherwise end the test process.
    Velmora::Platform::IgnoreBrokenPipes();
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::close(pipeFds[0]);  // nobody reads: every write fails with EPIPE
    const FileHandle pipe(pipeFds[1]);
    // This Linux device opens normally but fails each write as if the disk were full.
    const FileHandle full(::open("/dev/full", O_WRONLY));
    ASSERT_TRUE(full.IsOpen());
    const FileHandle none;
    // Nothing is compared here: the calls pass by returning without a crash or an exception.
    for (const FileHandle* file : {&pipe, &full, &none}) {
        for (const bool terminal : {true, false}) {
            ConsoleView view(ConsoleOutput(*file), terminal);
            for (const Shown& shown : kRun) view.Show(shown.message, shown.progress, shown.showProgress);
            view.Say("still here");
        }
    }
    // Shows that these outputs do fail, so the loop above really met errors.
    EXPECT_FALSE(ConsoleOutput(full).Write("x"));
    EXPECT_FALSE(ConsoleOutput(pipe).Write("x"));
}

}  // namespace
