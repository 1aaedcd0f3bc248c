// Writes the arguments it was started with, as the platform layer reads them back from its
// command line, into the file named by VELMORA_PROBE_OUTPUT: one argument per line, UTF-8, each
// line "<byte count>:<bytes>" so that empty arguments and line breaks stay visible. Exits with 3;
// with VELMORA_PROBE_CRASH set it crashes instead (an access violation, ended by the system with
// the exception's status and no debugger asked in).

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ProcessArguments.h"
#include "platform/Win32_windows.h"

int main() {
    if (::_wgetenv(L"VELMORA_PROBE_CRASH") != nullptr) {
        ::SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
        volatile int* nowhere = nullptr;
        *nowhere = 1;
    }
    const wchar_t* output = ::_wgetenv(L"VELMORA_PROBE_OUTPUT");
    if (output == nullptr) return 1;
    std::string text;
    for (const std::string& argument : Velmora::Platform::GetProcessArguments()) {
        text += std::to_string(argument.size()) + ":" + argument + "\n";
    }
    std::FILE* file = ::_wfopen(output, L"wb");
    if (file == nullptr) return 2;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    return 3;
}
