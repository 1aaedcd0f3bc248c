#include "platform/ProductProcess.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/ProcessStart_windows.h"

// The same contract with the system's own means: CreateProcessW with the arguments quoted by the
// rules CommandLineToArgvW reads back (as the relaunch starts it), only the standard handles
// inherited, the child's end seen through its process handle, which is closed (never terminated)
// when the object goes. A process on Windows always outlives its parent.

namespace Velmora::Platform {
namespace {

constexpr std::chrono::milliseconds kLookInterval(50);

// An exit code with the error severity of an NTSTATUS (0xC0000000 and up) is an exception that
// ended the process: 0xC0000005 (access violation), 0xC0000409 (stack buffer overrun),
// 0xC000001D (illegal instruction), 0xC0000094 (integer division by zero), ... but not
// 0xC000013A, the end of a console program stopped by Ctrl-C, which is the user's stop.
constexpr DWORD kControlCExit = 0xC000013Au;
bool IsExceptionStatus(DWORD code) { return (code & 0xC0000000u) == 0xC0000000u && code != kControlCExit; }

HANDLE Handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

}  // namespace

std::string DescribeEnd(const ProductEnd& end) {
    char text[32];
    switch (end.kind) {
        case ProductEnd::Kind::Running:
            return "still running";
        case ProductEnd::Kind::Exited:
            return "exit status " + std::to_string(end.code);
        case ProductEnd::Kind::Crashed:
            std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(end.code));
            return text;
        case ProductEnd::Kind::Signalled:
            return "stopped by Ctrl-C";
        case ProductEnd::Kind::Unknown:
            break;
    }
    return "an end that could not be seen";
}

ProductProcess::~ProductProcess() {
    if (m_endNative != -1) ::CloseHandle(Handle(m_endNative));
}

bool ProductProcess::Start(const std::string& program, const std::vector<std::string>& arguments,
                           std::string* error) {
    if (program.empty() || arguments.empty()) {
        if (error != nullptr) *error = "nothing to start";
        return false;
    }
    PROCESS_INFORMATION process{};
    std::fflush(nullptr);
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (!StartProcess(program, CommandLineOf(arguments.front(), rest), process)) {
        if (error != nullptr) *error = "cannot start " + program + ": " + ErrorText(::GetLastError());
        return false;
    }
    // (Wine gives a program of the host no thread of its own to name.)
    if (process.hThread != nullptr && process.hThread != process.hProcess) ::CloseHandle(process.hThread);
    m_pid = static_cast<long>(process.dwProcessId);
    m_endNative = reinterpret_cast<std::intptr_t>(process.hProcess);
    return true;
}

ProductEnd ProductProcess::Wait(std::chrono::milliseconds timeout, const std::function<bool()>& stop) {
    if (m_pid <= 0 || m_ended) return m_end;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const DWORD slice = static_cast<DWORD>(std::max<long long>(0, std::min(left, kLookInterval).count()));
        if (::WaitForSingleObject(Handle(m_endNative), slice) == WAIT_OBJECT_0) {
            DWORD code = 0;
            m_ended = true;
            if (!::GetExitCodeProcess(Handle(m_endNative), &code)) {
                m_end.kind = ProductEnd::Kind::Unknown;
            } else {
                m_end.kind = IsExceptionStatus(code)   ? ProductEnd::Kind::Crashed
                             : code == kControlCExit ? ProductEnd::Kind::Signalled
                                                     : ProductEnd::Kind::Exited;
                m_end.code = static_cast<int>(code);
            }
            return m_end;
        }
        if (stop && stop()) return ProductEnd{};
        if (left.count() <= 0) return ProductEnd{};
    }
}

bool ProductProcess::CanOutliveThisProcess() { return true; }

}  // namespace Velmora::Platform
