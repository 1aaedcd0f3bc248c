#include "platform/MappedFileGuard.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <atomic>
#include <mutex>

namespace Velmora::Platform {
namespace {

struct Guard {
    sigjmp_buf jump;
    const MappedFileGuard::Range* ranges;
    std::size_t count;
};

// Initial-exec storage of the executable: safe to read in a signal handler.
thread_local Guard* t_guard = nullptr;
struct sigaction g_before = {};

bool Guarded(const Guard& guard, const char* at) {
    for (std::size_t i = 0; i < guard.count; ++i) {
        const MappedFileGuard::Range& range = guard.ranges[i];
        if (at >= range.begin && at - range.begin < static_cast<std::ptrdiff_t>(range.size)) return true;
    }
    return false;
}

// Hands the fault on to the earlier handler as the system would have run it: its own mask added
// to what was blocked where the fault happened, SIGBUS among it unless it asked for SA_NODEFER,
// and its disposition reset first under SA_RESETHAND.
void Forward(int signal, siginfo_t* info, void* context) {
    const struct sigaction& before = g_before;
    sigset_t mask = static_cast<const ucontext_t*>(context)->uc_sigmask;
    sigorset(&mask, &mask, &before.sa_mask);
    if ((before.sa_flags & SA_NODEFER) == 0) sigaddset(&mask, SIGBUS);
    if ((before.sa_flags & SA_RESETHAND) != 0) {
        struct sigaction fallback = {};
        fallback.sa_handler = SIG_DFL;
        ::sigaction(SIGBUS, &fallback, nullptr);
    }
    sigset_t ours;
    ::pthread_sigmask(SIG_SETMASK, &mask, &ours);
    if ((before.sa_flags & SA_SIGINFO) != 0) {
        before.sa_sigaction(signal, info, context);
    } else {
        before.sa_handler(signal);
    }
    ::pthread_sigmask(SIG_SETMASK, &ours, nullptr);
}

void OnBusError(int signal, siginfo_t* info, void* context) {
    Guard* guard = t_guard;
    // BUS_ADRERR: an access to a page past the end of the file behind it.
    if (guard != nullptr && info->si_code == BUS_ADRERR && Guarded(*guard, static_cast<const char*>(info->si_addr))) {
        siglongjmp(guard->jump, 1);
    }
    // Not a guarded access: as if this handler had never been installed.
    const bool handled = (g_before.sa_flags & SA_SIGINFO) != 0 ? g_before.sa_sigaction != nullptr
                                                              : g_before.sa_handler != SIG_DFL &&
                                                                    g_before.sa_handler != SIG_IGN;
    if (handled) {
        Forward(signal, info, context);
    } else if (info->si_code <= 0) {
        // Sent by a program, not a fault: ignored, or its default action (the end) once unblocked.
        if (g_before.sa_handler == SIG_IGN) return;
        ::signal(SIGBUS, SIG_DFL);
        ::raise(SIGBUS);
    } else {
        // The faulting access runs again on return and ends the process as it would have.
        ::signal(SIGBUS, SIG_DFL);
    }
}

void InstallHandler() {
    struct sigaction action = {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // What handled bus errors before is known before this handler can run.
    ::sigaction(SIGBUS, nullptr, &g_before);
    ::sigaction(SIGBUS, &action, nullptr);
}

std::once_flag g_installed;

}  // namespace

void MappedFileGuard::Install() { std::call_once(g_installed, InstallHandler); }

bool MappedFileGuard::Run(std::initializer_list<Range> ranges, void (*access)(void* context), void* context) {
    Install();
    Guard guard;
    guard.ranges = ranges.begin();
    guard.count = ranges.size();
    // The jump back restores the signal mask saved here: SIGBUS is blocked while it is handled,
    // and a handler run by another's (a sanitizer's) may find every signal blocked.
    if (sigsetjmp(guard.jump, 1) != 0) {
        t_guard = nullptr;
        return false;
    }
    t_guard = &guard;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    access(context);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_guard = nullptr;
    return true;
}

}  // namespace Velmora::Platform
