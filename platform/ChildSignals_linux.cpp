#include "platform/ChildSignals_linux.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>

namespace Velmora::Platform {
namespace {

bool Settable(int signal) { return signal != SIGKILL && signal != SIGSTOP; }

}  // namespace

int SetChildSignalDefaults(posix_spawnattr_t& attributes) {
    // Every bit set, not sigfillset: that one leaves out the C library's own two real-time
    // signals, which the spawn then hands to the child as ignored.
    sigset_t all;
    std::memset(&all, 0xff, sizeof all);
    sigset_t none;
    ::sigemptyset(&none);
    short flags = 0;
    int error = ::posix_spawnattr_getflags(&attributes, &flags);
    if (error == 0) error = ::posix_spawnattr_setsigdefault(&attributes, &all);
    if (error == 0) error = ::posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) {
        error = ::posix_spawnattr_setflags(&attributes,
                                           static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
    }
    return error;
}

void ResetSignalsBeforeExec() {
    // Nothing is delivered while the dispositions change.
    sigset_t all;
    sigset_t held;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &held);
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (!Settable(signal) || ::sigaction(signal, nullptr, &current) != 0) continue;
        const bool ignored = (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
        if (!ignored && ::sigismember(&held, signal) != 1) continue;
        // Setting "ignore" discards a pending instance; exec keeps pending signals otherwise.
        struct sigaction change {};
        ::sigemptyset(&change.sa_mask);
        change.sa_handler = SIG_IGN;
        ::sigaction(signal, &change, nullptr);
        change.sa_handler = SIG_DFL;
        ::sigaction(signal, &change, nullptr);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace Velmora::Platform
