#pragma once
// Windows sources only: starting a program with CreateProcessW. A Windows program gets one command
// line, which it splits itself (CommandLineToArgvW and the C runtime read it by the same rules);
// every argument is quoted here so that it splits back into exactly the argument given: spaces,
// quotes and backslashes included. The child inherits standard input, output and error (when this
// process has them) and no other handle.

#include <string>
#include <vector>

#include "platform/Win32_windows.h"

namespace Velmora::Platform {

// The program's name as the first element of a command line: quoted whole. Inside the quotes a
// backslash is taken as it is and the name ends at the next quote, which no file name holds.
inline std::wstring QuoteProgramName(const std::wstring& name) { return L"\"" + name + L"\""; }

// One argument as CommandLineToArgvW reads it back: unquoted when it needs nothing; otherwise in
// quotes, with the backslashes before a quote (and before the closing one) doubled and each quote
// escaped.
inline std::wstring QuoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\') {
            ++backslashes;
            ++i;
        }
        if (i == argument.size()) {
            quoted.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
        } else {
            quoted.append(backslashes, L'\\');
        }
        quoted += argument[i];
    }
    return quoted + L"\"";
}

// The command line of `first` (the program's own name, as its argv[0]) followed by `arguments`.
inline std::wstring CommandLineOf(const std::string& first, const std::vector<std::string>& arguments) {
    std::wstring line = QuoteProgramName(Widen(first));
    for (const std::string& argument : arguments) line += L" " + QuoteArgument(Widen(argument));
    return line;
}

// Starts `program` (a full path; no search) with `commandLine`. The child gets this process's
// standard handles that are there and nothing else of it. False, with GetLastError set, when the
// start failed; `process` then holds nothing.
inline bool StartProcess(const std::string& program, std::wstring commandLine, PROCESS_INFORMATION& process) {
    process = PROCESS_INFORMATION{};
    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start.StartupInfo;
    std::vector<HANDLE> inherited;
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE handle = ::GetStdHandle(which);
        if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
        // Only handles marked inheritable can be passed; the list below keeps every other one back.
        ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        bool listed = false;
        for (const HANDLE known : inherited) listed = listed || known == handle;
        if (!listed) inherited.push_back(handle);
    }
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    start.StartupInfo.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    start.StartupInfo.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);

    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> list(size);
    DWORD flags = CREATE_UNICODE_ENVIRONMENT;
    if (!inherited.empty() && size > 0 &&
        ::InitializeProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data()), 1, 0, &size)) {
        start.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
        if (::UpdateProcThreadAttribute(start.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                        inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
            flags |= EXTENDED_STARTUPINFO_PRESENT;
            start.StartupInfo.cb = sizeof start;
        }
    }
    const std::wstring path = Widen(program);
    const BOOL started =
        ::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, inherited.empty() ? FALSE : TRUE, flags,
                         nullptr, nullptr, &start.StartupInfo, &process);
    const DWORD error = ::GetLastError();
    if (start.lpAttributeList != nullptr) ::DeleteProcThreadAttributeList(start.lpAttributeList);
    if (!started) {
        process = PROCESS_INFORMATION{};
        ::SetLastError(error);
        return false;
    }
    return true;
}

}  // namespace Velmora::Platform
