#include "platform/ProcessArguments.h"

#include "platform/Win32_windows.h"

#include <shellapi.h>

// The process gets one command line; CommandLineToArgvW splits it by the rules every Windows
// program reads its own with (and by which the updater quotes the lines it writes).

namespace Velmora::Platform {

std::vector<std::string> GetProcessArguments() {
    int count = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    if (argv == nullptr) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(Narrow(std::wstring(argv[i])));
    ::LocalFree(argv);
    return arguments;
}

}  // namespace Velmora::Platform
