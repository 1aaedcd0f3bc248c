// Starting children (installers, uninstallers, the relaunched product): exit codes, signals and
// missing programs, arguments passed without a shell, the owner's execute bit, children that
// inherit standard input, output and error and no other descriptor of the updater, and children
// that start with every signal at its default action and none blocked.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include "platform/Process.h"
#include "platform/Relaunch.h"
#include "support/InstallTestSupport.h"
#include "support/TestEnvironment.h"

using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::RecordingScript;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WriteFile;
using Velmora::TestSupport::WriteScript;
namespace fs = boost::filesystem;

namespace {

// Descriptors the updater holds without close-on-exec (as its log file and sockets were).
class HeldDescriptors {
public:
    HeldDescriptors() {
        // Opened without O_CLOEXEC, so these would survive an exec unless the code that starts the
        // child closes or marks them. With only 0 to 2 open beforehand, the three files and the
        // two pipe ends take 3 to 7.
        for (int i = 0; i < 3; ++i) m_fds.push_back(::open("/dev/null", O_RDONLY));
        int pipeFds[2];
        if (::pipe(pipeFds) == 0) m_fds.insert(m_fds.end(), {pipeFds[0], pipeFds[1]});
    }
    ~HeldDescriptors() {
        for (int fd : m_fds) ::close(fd);
    }
    const std::vector<int>& Fds() const { return m_fds; }

private:
    std::vector<int> m_fds;
};

// The descriptor numbers a child listed, one per line.
std::set<int> Listed(const fs::path& listing) {
    std::set<int> fds;
    std::istringstream in(ReadFile(listing));
    for (int fd = 0; in >> fd;) fds.insert(fd);
    return fds;
}

// Only 0 to 2, and the one the listing program used to read its own descriptor table.
void ExpectOnlyStandardDescriptors(const std::set<int>& fds, const HeldDescriptors& held) {
    // A child that listed nothing would pass the other checks, so an empty set has to fail by
    // itself.
    EXPECT_FALSE(fds.empty());
    for (int fd : fds) EXPECT_LE(fd, 3) << "descriptor " << fd << " leaked into the child";
    EXPECT_LE(fds.size(), 4u);
    for (int fd : held.Fds()) {
        // The listing program's own descriptor is normally 3, the lowest free number. A held
        // descriptor with that number could not be told from it, so only the higher ones are
        // looked for.
        if (fd > 3) {
            EXPECT_EQ(fds.count(fd), 0u) << fd;
        }
    }
}

// The signal state the updater's libraries leave on a thread (SIGPIPE ignored and blocked), made
// worse: SIGUSR1 ignored, SIGUSR2 and SIGTERM blocked, and a SIGPIPE pending while blocked (a
// write to a closed standard error). Restored by the destructor.
class HeldSignals {
public:
    // The old actions are saved before they are replaced, and the old mask is stored by the call
    // that sets the new one. SIGPIPE has to be blocked before it is raised: an ignored signal that
    // is not blocked is discarded at once, but a blocked one stays pending on Linux.
    HeldSignals() {
        ::sigaction(SIGPIPE, nullptr, &m_pipe);
        ::sigaction(SIGUSR1, nullptr, &m_usr1);
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGUSR1, SIG_IGN);
        sigset_t block;
        ::sigemptyset(&block);
        for (int signal : {SIGPIPE, SIGUSR2, SIGTERM}) ::sigaddset(&block, signal);
        ::pthread_sigmask(SIG_BLOCK, &block, &m_mask);
        ::raise(SIGPIPE);
    }
    // The order matters. Setting SIGPIPE to ignored discards the pending one, and only then is the
    // old mask restored. If the old action came back first and was the default, unblocking would
    // deliver the signal and end the test program.
    ~HeldSignals() {
        ::signal(SIGPIPE, SIG_IGN);  // drops the pending one
        ::pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
        ::sigaction(SIGPIPE, &m_pipe, nullptr);
        ::sigaction(SIGUSR1, &m_usr1, nullptr);
    }

private:
    struct sigaction m_pipe {};
    struct sigaction m_usr1 {};
    sigset_t m_mask{};
};

// A child's own view of its blocked and ignored signals.
std::string SignalStateCommand(const fs::path& listing) {
    // The exec makes grep take the shell's place, so /proc/self is the started process itself.
    // Blocked and ignored signals are kept across exec, so grep shows what the child was started
    // with.
    return "exec grep -E '^Sig(Blk|Ign):' /proc/self/status > '" + listing.string() + "'";
}
// Each mask is 64 bits in hexadecimal, with signal n at bit n-1. If the state of HeldSignals
// leaked on x86 Linux, SIGUSR2 (12), SIGPIPE (13) and SIGTERM (15) would make SigBlk end in 5800,
// and SIGUSR1 (10) with SIGPIPE would make SigIgn end in 1200.
const char* const kCleanSignalState = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";

}  // namespace

TEST(ProcessStart, ExitCodesSignalsAndMissingPrograms) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* body;  // nullptr: no file at all
        bool started;
        int exitCode;
    };
    // The killed script did run, but a child ended by a signal has no exit code, so it is reported
    // as false with an error, like a missing program.
    const Case cases[] = {
        {"zero", "exit 0", true, 0},
        {"three", "exit 3", true, 3},
        {"killed", "kill -9 $$", false, 0},
        {"missing", nullptr, false, 0},
    };
    for (const auto& c : cases) {
        const fs::path program = dir / c.name;
        if (c.body != nullptr) {
            WriteScript(program, c.body);
            ASSERT_TRUE(Velmora::Platform::AddOwnerExecutePermission(program.string()));
        }
        int exitCode = -1;
        std::string error;
        EXPECT_EQ(Velmora::Platform::RunProcessAndWait(program.string(), {}, exitCode, &error), c.started) << c.name;
        if (c.started) {
            EXPECT_EQ(exitCode, c.exitCode) << c.name;
        } else {
            EXPECT_FALSE(error.empty()) << c.name;
        }
    }
}

TEST(ProcessStart, ArgumentsReachTheChildVerbatimWithoutAShell) {
    TempDir dir;
    const fs::path record = dir / "args.txt";
    // The space, the semicolon and the $x in the name would each break or alter a command line
    // read by a shell.
    const fs::path program = WriteScript(dir / "my tool;$x", RecordingScript(record));
    ASSERT_TRUE(Velmora::Platform::AddOwnerExecutePermission(program.string()));
    int exitCode = -1;
    ASSERT_TRUE(Velmora::Platform::RunProcessAndWait(program.string(), {"a b", "$(touch pwned)", "'q'", ""},
                                                     exitCode));
    EXPECT_EQ(exitCode, 0);
    // The script records its own path and then each argument in brackets. The last line, [], shows
    // that an empty argument is passed on and not dropped.
    EXPECT_EQ(ReadFile(record), program.string() + "\n[a b]\n[$(touch pwned)]\n['q']\n[]\n");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(ProcessStart, OwnerExecuteBitIsAddedToWhatWasThere) {
    TempDir dir;
    const fs::path file = WriteScript(dir / "setup.bin", "exit 0");
    ASSERT_TRUE(Velmora::Platform::AddOwnerExecutePermission(file.string()));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // This is 0644 with the owner's 0100 added. Group and others gain no execute permission.
    EXPECT_EQ(info.st_mode & 07777, 0744u);
    std::string error;
    EXPECT_FALSE(Velmora::Platform::AddOwnerExecutePermission((dir / "none").string(), &error));
    EXPECT_FALSE(error.empty());
}

TEST(ChildDescriptors, AProgramStartedByItsPathSeesOnlyStandardDescriptors) {
    TempDir dir;
    HeldDescriptors held;
    const fs::path listing = dir / "fds.txt";
    int exitCode = -1;
    // The redirection becomes the shell's standard output, and exec then turns the shell into ls,
    // so the listing holds the descriptors of the started process and not those of a further
    // child.
    ASSERT_TRUE(Velmora::Platform::RunProcessAndWait("/bin/sh", {"-c", "exec ls /proc/self/fd > '" + listing.string() + "'"},
                                                     exitCode));
    EXPECT_EQ(exitCode, 0);
    ExpectOnlyStandardDescriptors(Listed(listing), held);
}

TEST(ChildDescriptors, AFileRunFromItsDescriptorSeesOnlyStandardDescriptorsAndLeavesNothingBehind) {
    // With its name still in place and without it: the file is run through the descriptor alone.
    for (const bool removeName : {false, true}) {
        SCOPED_TRACE(removeName ? "name removed" : "name kept");
        TempDir dir;
        HeldDescriptors held;
        const fs::path listing = dir / "fds.txt";
        const fs::path script = dir / "installer.sh";
        WriteFile(script, "#!/bin/sh\nexec ls /proc/self/fd > '" + listing.string() + "'\n");
        // The test adds no execute permission to this script. In the second round its name is
        // removed while this descriptor is open, which keeps the content alive until the
        // descriptor is closed.
        Velmora::Platform::FileHandle file(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.IsOpen());
        if (removeName) fs::remove(script);
        int exitCode = -1;
        std::string error;
        EXPECT_TRUE(Velmora::Platform::RunFileAndWait(file, script.string(), {}, exitCode, &error)) << error;
        file.Close();
        EXPECT_EQ(exitCode, 0);
        ExpectOnlyStandardDescriptors(Listed(listing), held);
        // Only the listing, and the script if its name was kept, may remain. A temporary copy made
        // to run the file and left in this folder would show up here.
        std::set<std::string> left;
        for (fs::directory_iterator it(dir.Path()), end; it != end; ++it) left.insert(it->path().filename().string());
        EXPECT_EQ(left, (removeName ? std::set<std::string>{"fds.txt"} : std::set<std::string>{"fds.txt", "installer.sh"}));
    }
}

TEST(ChildDescriptors, TheRelaunchedProductSeesOnlyStandardDescriptors) {
    TempDir dir;
    HeldDescriptors held;
    const fs::path listing = dir / "fds.txt";
    const std::string command = "exec ls /proc/self/fd > '" + listing.string() + "'";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // On success this call does not return, because the process becomes the new program.
        // Unlike RunProcessAndWait, it takes the program's name as the first argument, here "sh".
        Velmora::Platform::RelaunchProcess("/bin/sh", {"sh", "-c", command});
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ExpectOnlyStandardDescriptors(Listed(listing), held);
}

TEST(ChildSignals, ProgramsStartWithDefaultActionsAndNothingBlocked) {
    enum class Start { ByPath, FromDescriptor, Relaunch };
    for (const Start start : {Start::ByPath, Start::FromDescriptor, Start::Relaunch}) {
        const char* name = start == Start::ByPath ? "by path" : start == Start::FromDescriptor ? "from descriptor" : "relaunch";
        SCOPED_TRACE(name);
        TempDir dir;
        const fs::path listing = dir / "signals.txt";
        const fs::path script = dir / "installer.sh";
        WriteFile(script, "#!/bin/sh\n" + SignalStateCommand(listing) + "\n");
        if (start == Start::Relaunch) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // Set up in the forked child, so the test program's own signals stay untouched.
                // The destructor does not run on this path, as the process ends by exec or by
                // _exit.
                HeldSignals held;
                Velmora::Platform::RelaunchProcess("/bin/sh", {"sh", "-c", SignalStateCommand(listing)});
                ::_exit(127);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            // The SIGPIPE left pending must not end the product.
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
            EXPECT_EQ(WEXITSTATUS(status), 0);
        } else {
            // Lives until the end of this branch, so the test program itself has the altered
            // signals while it starts the child and waits for it.
            HeldSignals held;
            int exitCode = -1;
            std::string error;
            if (start == Start::ByPath) {
                // The shell reads the script as its argument, so the file needs no execute
                // permission.
                EXPECT_TRUE(Velmora::Platform::RunProcessAndWait("/bin/sh", {script.string()}, exitCode, &error)) << error;
            } else {
                const Velmora::Platform::FileHandle file(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
                ASSERT_TRUE(file.IsOpen());
                EXPECT_TRUE(Velmora::Platform::RunFileAndWait(file, script.string(), {}, exitCode, &error))
                    << error;
            }
            EXPECT_EQ(exitCode, 0);
        }
        EXPECT_EQ(ReadFile(listing), kCleanSignalState);
    }
}
