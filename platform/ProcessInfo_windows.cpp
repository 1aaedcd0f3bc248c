#include "platform/ProcessInfo.h"

#include <cstdio>

#include "platform/Win32_windows.h"

namespace Velmora::Platform {
namespace {

// The full path of `module` (null: the executable), however long.
std::string ModuleFileName(HMODULE module) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::string();
        if (length < buffer.size()) return Narrow(buffer.data(), length);
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::string GetExecutablePath() { return ModuleFileName(nullptr); }

std::string GetModulePath() {
    HMODULE module = nullptr;
    // The module that holds this code, without changing its reference count.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(&GetModulePath), &module)) {
        std::fprintf(stderr, "GetModuleHandle returned %d\n", static_cast<int>(::GetLastError()));
        return GetExecutablePath();
    }
    return ModuleFileName(module);
}

std::int64_t GetCurrentThreadId() { return static_cast<std::int64_t>(::GetCurrentThreadId()); }

}  // namespace Velmora::Platform
