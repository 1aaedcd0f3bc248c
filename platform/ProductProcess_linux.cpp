#include "platform/ProductProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/ChildSignals_linux.h"

extern char** environ;

namespace Velmora::Platform {
namespace {

// The longest single sleep of a wait: `stop` is asked at least this often.
constexpr std::chrono::milliseconds kLookInterval(50);
// Without an end descriptor (kernels before 5.3) the child is looked at this often.
constexpr std::chrono::milliseconds kPollInterval(10);

bool IsCrashSignal(int signal) {
    return signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE || signal == SIGABRT ||
           signal == SIGSYS;
}

ProductEnd EndOf(const siginfo_t& info) {
    ProductEnd end;
    switch (info.si_code) {
        case CLD_EXITED:
            end.kind = ProductEnd::Kind::Exited;
            end.code = info.si_status;
            break;
        case CLD_KILLED:
        case CLD_DUMPED:
            end.kind = IsCrashSignal(info.si_status) ? ProductEnd::Kind::Crashed : ProductEnd::Kind::Signalled;
            end.code = info.si_status;
            break;
        default:
            end.kind = ProductEnd::Kind::Unknown;
            break;
    }
    return end;
}

}  // namespace

std::string DescribeEnd(const ProductEnd& end) {
    switch (end.kind) {
        case ProductEnd::Kind::Running:
            return "still running";
        case ProductEnd::Kind::Exited:
            return "exit status " + std::to_string(end.code);
        case ProductEnd::Kind::Signalled:
        case ProductEnd::Kind::Crashed:
            if (const char* name = ::sigabbrev_np(end.code)) return std::string("SIG") + name;
            return "signal " + std::to_string(end.code);
        case ProductEnd::Kind::Unknown:
            break;
    }
    return "an end that could not be seen";
}

ProductProcess::~ProductProcess() {
    if (m_endNative >= 0) ::close(static_cast<int>(m_endNative));
}

bool ProductProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                           std::string* error) {
    if (program.empty() || arguments.empty()) {
        if (error != nullptr) *error = "nothing to start";
        return false;
    }
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // An ignored SIGCHLD (inherited from whoever started this process) would make the system
    // discard the child's end before it could be seen.
    struct sigaction childEnds {};
    childEnds.sa_handler = SIG_DFL;
    ::sigemptyset(&childEnds.sa_mask);
    ::sigaction(SIGCHLD, &childEnds, nullptr);

    // The updater's log file, server connections and display socket are none of the product's
    // business; nor are the signals this process ignores or blocks for itself.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    int spawnError = SetChildSignalDefaults(attributes);
    // Output this process wrote without a line end reaches its place before the product writes.
    std::fflush(nullptr);
    pid_t pid = 0;
    // posix_spawn (not posix_spawnp): the path as it stands, never looked up in PATH, and a
    // failed exec reported here as the spawn's own error, as the relaunch's execv reports it.
    if (spawnError == 0) spawnError = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        if (error != nullptr) *error = "cannot start " + program + ": " + std::strerror(spawnError);
        return false;
    }
    m_pid = pid;
    // The id cannot go to another process before this one collects the child's end.
    m_endNative = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return true;
}

ProductEnd ProductProcess::Wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop) {
    if (m_pid <= 0 || m_ended) return m_end;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        siginfo_t info {};
        const int waited = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG);
        if (waited == 0 && info.si_pid == static_cast<pid_t>(m_pid)) {
            m_ended = true;
            m_end = EndOf(info);
            return m_end;
        }
        if (waited != 0 && errno != EINTR) {
            // Collected by someone else (ECHILD): it ended, how is not known.
            m_ended = true;
            m_end.kind = ProductEnd::Kind::Unknown;
            return m_end;
        }
        if (stop && stop()) return ProductEnd{};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return ProductEnd{};
        if (m_endNative >= 0) {
            pollfd end {static_cast<int>(m_endNative), POLLIN, 0};
            ::poll(&end, 1, static_cast<int>(std::min(left, kLookInterval).count()));
        } else {
            std::this_thread::sleep_for(std::min(left, kPollInterval));
        }
    }
}

bool ProductProcess::CanOutliveThisProcess() {
    if (::getsid(0) != ::getpid()) return true;
    // A session leader: with a controlling terminal, its end hangs the terminal up.
    const int terminal = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (terminal < 0) return true;
    ::close(terminal);
    return false;
}

}  // namespace Velmora::Platform
