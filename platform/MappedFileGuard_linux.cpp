#include "platform/MappedFileGuard.h"

#include <setjmp.h>
#include <signal.h>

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

void OnBusError(int signal, siginfo_t* info, void* context) {
    Guard* guard = t_guard;
    // BUS_ADRERR: an access to a page past the end of the file behind it.
    if (guard != nullptr && info->si_code == BUS_ADRERR && Guarded(*guard, static_cast<const char*>(info->si_addr))) {
        siglongjmp(guard->jump, 1);
    }
    // Not a guarded access: as if this handler had never been installed.
    if ((g_before.sa_flags & SA_SIGINFO) != 0 && g_before.sa_sigaction != nullptr) {
        if ((g_before.sa_flags & SA_RESETHAND) != 0) ::signal(SIGBUS, SIG_DFL);
        g_before.sa_sigaction(signal, info, context);
    } else if (g_before.sa_handler != SIG_DFL && g_before.sa_handler != SIG_IGN) {
        if ((g_before.sa_flags & SA_RESETHAND) != 0) ::signal(SIGBUS, SIG_DFL);
        g_before.sa_handler(signal);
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

void Install() {
    struct sigaction action = {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // What handled bus errors before is known before this handler can run.
    ::sigaction(SIGBUS, nullptr, &g_before);
    ::sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

bool MappedFileGuard::Run(std::initializer_list<Range> ranges, void (*access)(void* context), void* context) {
    static std::once_flag installed;
    std::call_once(installed, Install);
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
