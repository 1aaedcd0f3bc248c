#pragma once
// Runs code that reads or writes memory mapped from files another program may cut short: a page
// past a file's new end raises SIGBUS (Windows: EXCEPTION_IN_PAGE_ERROR, which a vectored
// exception handler takes), which would end the process. Run turns that fault into a false answer
// when it falls in the ranges it guards; every other fault goes on to what handled it before (by
// default, the end of the process), run as the system would have run it, with its own signal mask
// and flags. The handler is installed once, by Install at the start of the process before any
// thread (a handler set up later then finds it there and can hand on to it).
// Run: any thread; guards do not nest within a thread.

#include <cstddef>
#include <initializer_list>

namespace Velmora::Platform {

class MappedFileGuard {
public:
    struct Range {
        const char* begin;
        std::size_t size;
    };

    // Installs the guard's handler for SIGBUS, taking the one there as the handler of every
    // fault it does not guard. Called by the program at its start, before any thread; a second
    // call does nothing. Run installs it when nothing has (a tool or test that maps files).
    static void Install();

    // Calls access(context), which may touch the mapped `ranges`; false when it touched a page of
    // theirs that has no file behind it any more. `access` is then left midway without unwinding:
    // it must hold no lock, own nothing that needs destroying and throw nothing, and what it was
    // changing is to be thrown away (a digest, a decoder's state).
    static bool Run(std::initializer_list<Range> ranges, void (*access)(void* context), void* context);
};

}  // namespace Velmora::Platform
