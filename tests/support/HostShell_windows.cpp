#include "support/HostShell.h"

#include <windows.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/TestEnvironment.h"

namespace Velmora::TestSupport {

namespace {

namespace fs = boost::filesystem;

// Wine's own export that names the Linux file behind a Windows path (absent on Windows itself).
using UnixFileName = char*(__cdecl*)(const wchar_t*);

UnixFileName WineUnixFileName() {
    static const auto function = reinterpret_cast<UnixFileName>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (function == nullptr) {
        throw std::runtime_error("the host's shell is reached through Wine, and this is not Wine");
    }
    return function;
}

}  // namespace

std::string HostPath(const std::string& path) {
    const fs::path absolute = fs::absolute(fs::path(path));
    char* name = WineUnixFileName()(absolute.wstring().c_str());
    if (name == nullptr) {
        throw std::runtime_error("Wine names no Linux file for " + path);
    }
    std::string result(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return result;
}

// Wine starts the Linux /bin/sh but gives back neither a wait nor its exit status, so the script
// writes its output and, last, its status into files of a test folder, and this waits for them.
std::string Shell(const std::string& command, int* status) {
    if (status != nullptr) *status = -1;
    TempDir folder;
    const fs::path script = folder.Path() / "command.sh";
    const std::string output = HostPath((folder.Path() / "output").string());
    const std::string done = HostPath((folder.Path() / "status").string());
    WriteFile(script, "(" + command + "\n) >" + ShellQuote(output) + " </dev/null\necho $? >" +
                          ShellQuote(done + ".part") + "\nmv " + ShellQuote(done + ".part") + " " +
                          ShellQuote(done) + "\n");
    std::wstring commandLine = L"/bin/sh " + fs::path(HostPath(script.string())).wstring();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(L"Z:\\bin\\sh", &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &process)) {
        return std::string();
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    const fs::path statusFile = folder.Path() / "status";
    // The tools the tests run end in seconds; ten minutes is a hung command.
    if (!WaitFor([&] { return fs::exists(statusFile); }, 600000, 10)) {
        return std::string();
    }
    std::string result = ReadFile(folder.Path() / "output");
    if (status != nullptr) *status = std::stoi(ReadFile(statusFile));
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
    return result;
}

}  // namespace Velmora::TestSupport
