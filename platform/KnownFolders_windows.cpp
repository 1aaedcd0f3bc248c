#include "platform/KnownFolders.h"

#include <array>

#include "platform/Win32_windows.h"

#include <knownfolders.h>
#include <shlobj.h>

// The shell's known folders (SHGetKnownFolderPath), as UTF-8 from their UTF-16 names: a folder
// with characters outside the ANSI code page is found as it is. The updater's own state and cache
// live in the user's local application data (%LOCALAPPDATA%), below which callers add "updater".

namespace Velmora::Platform {
namespace {

struct Override {
    bool active = false;
    std::optional<std::string> path;
};

std::array<Override, kKnownFolderCount>& Overrides() {
    static std::array<Override, kKnownFolderCount> table;
    return table;
}

std::optional<std::string> ShellFolder(const KNOWNFOLDERID& id) {
    wchar_t* path = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
    std::optional<std::string> folder;
    if (SUCCEEDED(result) && path != nullptr && path[0] != L'\0') folder = Narrow(std::wstring(path));
    ::CoTaskMemFree(path);
    return folder;
}

std::optional<std::string> EnvironmentValue(const wchar_t* name) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (size <= 1) return std::nullopt;
    std::wstring value(size, L'\0');
    const DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
    if (length == 0 || length >= size) return std::nullopt;
    value.resize(length);
    return Narrow(value);
}

}  // namespace

std::optional<std::string> QueryKnownFolder(KnownFolder folder) {
    const Override& o = Overrides()[static_cast<std::size_t>(folder)];
    if (o.active) return o.path;
    switch (folder) {
        case KnownFolder::Downloads: return ShellFolder(FOLDERID_Downloads);
        case KnownFolder::Profile: return ShellFolder(FOLDERID_Profile);
        case KnownFolder::ProgramData: return ShellFolder(FOLDERID_ProgramData);
        case KnownFolder::ProgramFilesX86: return ShellFolder(FOLDERID_ProgramFilesX86);
        case KnownFolder::ProgramFilesX64: return ShellFolder(FOLDERID_ProgramFilesX64);
        case KnownFolder::State:
        case KnownFolder::Cache: return ShellFolder(FOLDERID_LocalAppData);
        case KnownFolder::SystemDrive: return EnvironmentValue(L"SystemDrive");
    }
    return std::nullopt;
}

void SetKnownFolderOverride(KnownFolder folder, std::optional<std::string> path) {
    Overrides()[static_cast<std::size_t>(folder)] = Override{true, std::move(path)};
}

void ResetKnownFolderOverrides() {
    for (auto& o : Overrides()) o = Override{};
}

}  // namespace Velmora::Platform
