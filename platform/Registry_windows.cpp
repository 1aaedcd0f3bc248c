#include "platform/Registry.h"

#include <vector>

#include "platform/Win32_windows.h"

// The registry itself (RegOpenKeyExW, RegQueryValueExW), names and values in UTF-16. The 64-bit
// view reads keys as written (KEY_WOW64_64KEY); the default view is, as on Linux, the one a 32-bit
// program has (KEY_WOW64_32KEY: Software\X of the machine is read from Software\Wow6432Node\X),
// where 32-bit installers leave their keys. Windows paths are native here.

namespace Velmora::Platform {
namespace {

HKEY RootKey(RegistryRoot root) {
    switch (root) {
        case RegistryRoot::CurrentUser: return HKEY_CURRENT_USER;
        case RegistryRoot::LocalMachine: return HKEY_LOCAL_MACHINE;
        case RegistryRoot::ClassesRoot: return HKEY_CLASSES_ROOT;
    }
    return HKEY_LOCAL_MACHINE;
}

}  // namespace

std::optional<std::string> ReadRegistryString(RegistryRoot root, const std::string& subKey,
                                              const std::string& valueName, RegistryView view) {
    HKEY key = nullptr;
    const REGSAM access = KEY_QUERY_VALUE | (view == RegistryView::Registry64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY);
    if (::RegOpenKeyExW(RootKey(root), Widen(subKey).c_str(), 0, access, &key) != ERROR_SUCCESS) return std::nullopt;
    const std::wstring name = Widen(valueName);
    std::optional<std::string> text;
    DWORD type = 0;
    DWORD size = 0;
    // The value may grow between the two calls: asked again until it fits.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_SZ) {
            break;
        }
        std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        const LSTATUS status =
            ::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &got);
        if (status == ERROR_MORE_DATA) continue;
        if (status != ERROR_SUCCESS || type != REG_SZ) break;
        std::size_t length = got / sizeof(wchar_t);
        // The stored terminator is not part of the text (a value may also have been stored without).
        if (length > 0 && data[length - 1] == L'\0') --length;
        text = Narrow(data.data(), length);
        break;
    }
    ::RegCloseKey(key);
    return text;
}

std::string WinePathToNative(const std::string& windowsPath) { return windowsPath; }

}  // namespace Velmora::Platform
