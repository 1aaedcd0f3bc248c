#include "platform/Relaunch.h"

#include <cstdio>

#include "platform/ProcessStart_windows.h"

// Windows cannot replace a process's image: the product is started as a process of its own
// (CreateProcessW, its arguments quoted by the rules CommandLineToArgvW reads back), and this
// process then ends.

namespace Velmora::Platform {

bool RelaunchProcess(const std::string& programPath, const std::vector<std::string>& arguments) {
    if (programPath.empty() || arguments.empty()) return false;
    std::fflush(nullptr);
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    PROCESS_INFORMATION process{};
    if (!StartProcess(programPath, CommandLineOf(arguments.front(), rest), process)) return false;
    // The product's windows come to the front although the updater's was there first.
    ::AllowSetForegroundWindow(process.dwProcessId);
    // (Wine gives a program of the host no thread of its own to name.)
    if (process.hThread != nullptr && process.hThread != process.hProcess) ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

}  // namespace Velmora::Platform
