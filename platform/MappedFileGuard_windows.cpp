#include "platform/MappedFileGuard.h"

#include <atomic>
#include <mutex>

#include "platform/Win32_windows.h"

// A page of a mapped file that cannot be read in (the file was cut short, its drive went away)
// raises EXCEPTION_IN_PAGE_ERROR (Wine, whose views are the host's mappings, reports a page past
// the end of a file cut short as an access violation). A vectored exception handler, first in
// line, sends such a fault in a guarded range on to Escape, which jumps back into Run; every other
// exception goes on as before.

namespace Velmora::Platform {
namespace {

struct Guard {
    void* jump[5];  // __builtin_setjmp's buffer
    const MappedFileGuard::Range* ranges;
    std::size_t count;
};

thread_local Guard* t_guard = nullptr;

bool Guarded(const Guard& guard, const char* at) {
    for (std::size_t i = 0; i < guard.count; ++i) {
        const MappedFileGuard::Range& range = guard.ranges[i];
        if (at >= range.begin && at - range.begin < static_cast<std::ptrdiff_t>(range.size)) return true;
    }
    return false;
}

// Entered in place of the faulting instruction, on the faulting thread, once the system has
// finished dispatching the exception.
[[noreturn]] void Escape() { __builtin_longjmp(t_guard->jump, 1); }

LONG CALLBACK OnException(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD* record = exception->ExceptionRecord;
    Guard* guard = t_guard;
    // For both the second parameter is the address that could not be reached.
    const bool pageFault =
        record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR || record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION;
    if (guard == nullptr || !pageFault || record->NumberParameters < 2 ||
        !Guarded(*guard, reinterpret_cast<const char*>(record->ExceptionInformation[1]))) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    CONTEXT* context = exception->ContextRecord;
    // As if Escape had been called from below the faulting frame: the stack aligned as at a
    // function's entry, with room left for what that frame may keep below its stack pointer.
    context->Rsp = ((context->Rsp - 256) & ~static_cast<DWORD64>(15)) - 8;
    context->Rip = reinterpret_cast<DWORD64>(&Escape);
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

void MappedFileGuard::Install() {
    // First in line: a handler added later (a crash reporter) still sees every fault not guarded.
    static std::once_flag installed;
    std::call_once(installed, [] { ::AddVectoredExceptionHandler(1, &OnException); });
}

bool MappedFileGuard::Run(std::initializer_list<Range> ranges, void (*access)(void* context), void* context) {
    Install();
    Guard guard;
    guard.ranges = ranges.begin();
    guard.count = ranges.size();
    if (__builtin_setjmp(guard.jump) != 0) {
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
