#pragma once
// The updated product started as a child of this process for the first seconds of its life (the
// health window after an update). It starts as the relaunch starts it: the program path taken as
// it stands (no search), the arguments exactly as given (the first one included), this process's
// environment, working folder and process group, only standard input, output and error inherited,
// every signal at its default and none blocked. It is never killed and never waited for beyond
// the time asked: when this object goes the child runs on, and once this process has ended the
// system's reaper (init, or the nearest subreaper) takes the child over and collects its end, so
// it never stays behind as a zombie. One object per child, used by one thread; nothing throws.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Velmora::Platform {

// How the child stands when a wait ends.
struct ProductEnd {
    enum class Kind {
        Running,    // still running (the time ran out, or the caller asked to stop waiting)
        Exited,     // it ended by itself with `code`
        Signalled,  // it was ended by signal `code` (Linux)
        Crashed,    // it ended by a crash: SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT or SIGSYS on Linux
                    // (`code` the signal), an exception status such as 0xC0000005 on Windows
        Unknown,    // it ended, but how could not be seen
    };
    Kind kind = Kind::Running;
    int code = 0;
};

// How `end` reads in a log line: "exit status 3", "SIGABRT", "signal 40", "exception 0xC0000005".
std::string DescribeEnd(const ProductEnd& end);

class ProductProcess {
public:
    ProductProcess() = default;
    // Lets the child run on: nothing is done to it.
    ~ProductProcess();
    ProductProcess(const ProductProcess&) = delete;
    ProductProcess& operator=(const ProductProcess&) = delete;

    // Starts `program` with `arguments` as its whole argument list. False, with the reason, when
    // it could not be started (a missing or non-executable program, say).
    bool Start(const std::string& program, const std::vector<std::string>& arguments, std::string* error = nullptr);

    // Waits until the child ends, `timeout` has passed, or `stop` (asked at least every 50 ms
    // when given) answers true. An end is collected (no zombie is left) and reported once; later
    // waits report the same.
    ProductEnd Wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop = {});

    // The child's process id (0 before a start).
    long Id() const { return m_pid; }

    // False where a child cannot outlive this process as the product itself would: this process
    // leads the session of a controlling terminal, whose end hangs up the terminal's foreground
    // process group (the product with it). The relaunch then takes this process's place instead.
    static bool CanOutliveThisProcess();

private:
    long m_pid = 0;
    // What tells the child's end: a descriptor that becomes readable then (Linux; -1: looked at
    // every few ms), or the process handle's bits (Windows).
    std::intptr_t m_endNative = -1;
    bool m_ended = false;
    ProductEnd m_end;
};

}  // namespace Velmora::Platform
