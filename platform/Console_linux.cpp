/*
 * Implements console output, standard descriptor setup and stop requests with POSIX calls. The
 * signal handler only stores the signal number in one atomic, which StopRequested and StopSignal
 * read, so a polling loop notices the request in its own time. OpenStandardDescriptors has to run
 * before other files are opened, or those could already occupy 0, 1 or 2.
 */
#include "platform/Console.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace Velmora::Platform {

namespace {

std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written from a signal handler");

extern "C" void OnStopSignal(int signal) {
    g_stopSignal.store(signal);
}

}  // namespace

ConsoleOutput ConsoleOutput::StandardOutput() { return ConsoleOutput(FileHandle::Native{STDOUT_FILENO}); }

ConsoleOutput ConsoleOutput::StandardError() { return ConsoleOutput(FileHandle::Native{STDERR_FILENO}); }

bool ConsoleOutput::IsTerminal() const {
    return ::isatty(static_cast<int>(m_native)) == 1;
}

void OpenStandardDescriptors() {
    // Goes upwards so that lower numbers are already filled: with 0 and 2 closed, the first open
    // gets 0 and the next gets 2.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number: this one.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd && opened >= 0) ::close(opened);
    }
}

// With SIGPIPE ignored, write returns EPIPE and ConsoleOutput::Write gives false.
void IgnoreBrokenPipes() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

void RequestStops() {
    struct sigaction action {};
    action.sa_handler = &OnStopSignal;
    ::sigemptyset(&action.sa_mask);
    // One request is enough; a second Ctrl-C means "now".
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() {
    return g_stopSignal.load() != 0;
}

int StopSignal() {
    return g_stopSignal.load();
}

// write may take only part of the text, so the loop goes on from `done`. On failure, what was
// already written stays written.
bool ConsoleOutput::Write(const std::string& text) const {
    const int fd = static_cast<int>(m_native);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace Velmora::Platform
