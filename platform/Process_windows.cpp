#include "platform/Process.h"

#include <random>
#include <vector>

#include "platform/FileOwner_windows.h"
#include "platform/ProcessStart_windows.h"
#include "platform/Win32_windows.h"

// Programs start with CreateProcessW, their arguments quoted by the rules CommandLineToArgvW reads
// back. Windows has no execute bit: AddOwnerExecutePermission only refuses a link at the name.
// A file cannot be run from a handle: RunFileAndWait runs it by the name the handle's file has now
// (GetFinalPathNameByHandleW) when that name still leads to the same file and no handle may write
// it (a sealed copy: every handle of it denies writing); any other file's bytes are first copied
// into a new owner-only folder beside it and the copy runs, held open meanwhile so that nobody can
// write it.

namespace Velmora::Platform {
namespace {

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

std::string NameOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Starts `program` with `commandLine`, lets it bring its windows to the front, and waits for it.
bool StartAndWait(const std::string& program, std::wstring commandLine, int& exitCode, std::string* error) {
    PROCESS_INFORMATION process{};
    if (!StartProcess(program, std::move(commandLine), process)) {
        SetError(error, "cannot start " + program + ": " + ErrorText(::GetLastError()));
        return false;
    }
    // An installer's windows may come before the updater's (which stays on top otherwise).
    ::AllowSetForegroundWindow(process.dwProcessId);
    // (Wine gives a program of the host no thread of its own to name.)
    if (process.hThread != nullptr && process.hThread != process.hProcess) ::CloseHandle(process.hThread);
    DWORD code = 0;
    const bool waited = ::WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                        ::GetExitCodeProcess(process.hProcess, &code);
    const DWORD failure = ::GetLastError();
    ::CloseHandle(process.hProcess);
    if (!waited) {
        SetError(error, "cannot wait for " + program + ": " + ErrorText(failure));
        return false;
    }
    exitCode = static_cast<int>(code);
    return true;
}

// A new folder `.run-<random>` inside `folder` that only this user (and the system) may enter.
std::string MakeRunFolder(const std::string& folder, std::string* error) {
    const auto descriptor = OwnerOnlyDescriptor();
    SECURITY_ATTRIBUTES ownerOnly{};
    ownerOnly.nLength = sizeof ownerOnly;
    ownerOnly.lpSecurityDescriptor = descriptor.get();
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string made = (folder.empty() ? std::string(".") : folder) + "\\.run-" + std::to_string(random());
        if (::CreateDirectoryW(Widen(made).c_str(), descriptor ? &ownerOnly : nullptr)) return made;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    SetError(error, "cannot make a private folder in " + folder + ": " + ErrorText(::GetLastError()));
    return std::string();
}

// Writes the bytes of `file` into a new file at `path`. False, with the reason, when it could not.
bool CopyOut(const FileHandle& file, const std::string& path, std::string* error) {
    FileHandle copy(AsNative(::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
    if (!copy.IsOpen()) {
        SetError(error, "cannot copy the installer: " + ErrorText(::GetLastError()));
        return false;
    }
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t at = 0;;) {
        const std::int64_t n = file.ReadAt(at, buffer.data(), buffer.size());
        if (n == 0) return true;
        if (n < 0 || !copy.WriteAt(at, buffer.data(), static_cast<std::size_t>(n))) {
            SetError(error, "cannot copy the installer: " + ErrorText(::GetLastError()));
            return false;
        }
        at += static_cast<std::uint64_t>(n);
    }
}

}  // namespace

bool RunProcessAndWait(const std::string& program, const std::vector<std::string>& arguments, int& exitCode,
                       std::string* error) {
    return StartAndWait(program, CommandLineOf(program, arguments), exitCode, error);
}

namespace {

// The name the open file has now, in the form CreateProcessW takes; empty when it has none.
std::string CurrentPath(const FileHandle& file) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = ::GetFinalPathNameByHandleW(AsHandle(file.NativeHandle()), buffer.data(),
                                                         static_cast<DWORD>(buffer.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) return std::string();
        if (length < buffer.size()) {
            std::wstring path(buffer.data(), length);
            // "\\?\C:\..." is "C:\..." where the name is short enough for every program.
            if (path.rfind(L"\\\\?\\", 0) == 0 && path.size() < MAX_PATH + 4 && path.size() > 6 && path[5] == L':') {
                path.erase(0, 4);
            }
            return Narrow(path);
        }
        buffer.resize(length + 1);
    }
    return std::string();
}

// Whether `path` names the open file, and no handle of it may write (opening it for writing is
// refused as a sharing violation).
bool SealedAt(const FileHandle& file, const std::string& path) {
    BY_HANDLE_FILE_INFORMATION mine{};
    BY_HANDLE_FILE_INFORMATION there{};
    const FileHandle named(AsNative(OpenNoFollow(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING)));
    if (!named.IsOpen() || !::GetFileInformationByHandle(AsHandle(file.NativeHandle()), &mine) ||
        !::GetFileInformationByHandle(AsHandle(named.NativeHandle()), &there) || IsReparsePoint(there) ||
        !SameFile(IdentityOf(mine), IdentityOf(there))) {
        return false;
    }
    const HANDLE writer = OpenNoFollow(path, GENERIC_WRITE, OPEN_EXISTING);
    if (writer != INVALID_HANDLE_VALUE) {
        ::CloseHandle(writer);
        return false;
    }
    return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

bool RunFileAndWait(const FileHandle& file, const std::string& firstArgument, const std::vector<std::string>& arguments,
                    int& exitCode, std::string* error) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.IsOpen() || !::GetFileInformationByHandle(AsHandle(file.NativeHandle()), &info) || !IsRegularFile(info)) {
        SetError(error, "cannot start " + firstArgument + ": not a regular file");
        return false;
    }
    const std::string current = CurrentPath(file);
    if (current.empty()) {
        SetError(error, "cannot start " + firstArgument + ": the file has no name to run it by");
        return false;
    }
    if (SealedAt(file, current)) return StartAndWait(current, CommandLineOf(firstArgument, arguments), exitCode, error);
    const std::string runFolder = MakeRunFolder(FolderOf(current), error);
    if (runFolder.empty()) return false;
    // The copy keeps the installer's own name: some installers read it.
    std::string name = NameOf(firstArgument);
    if (name.empty()) name = "installer.exe";
    const std::string program = runFolder + "\\" + name;
    bool ran = false;
    if (CopyOut(file, program, error)) {
        // Read-only, shared for reading and running only: from here to the child's end the copy
        // cannot be written by anyone.
        const FileHandle held(AsNative(::CreateFileW(Widen(program).c_str(), GENERIC_READ,
                                                     FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
        if (!held.IsOpen()) {
            SetError(error, "cannot hold the copy of the installer: " + ErrorText(::GetLastError()));
        } else {
            ran = StartAndWait(program, CommandLineOf(firstArgument, arguments), exitCode, error);
        }
    }
    ::DeleteFileW(Widen(program).c_str());
    ::RemoveDirectoryW(Widen(runFolder).c_str());
    return ran;
}

bool AddOwnerExecutePermission(const std::string& path, std::string* error) {
    const HANDLE handle = ::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        SetError(error, path + ": " + ErrorText(::GetLastError()));
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = ::GetFileInformationByHandle(handle, &info) && IsRegularFile(info);
    ::CloseHandle(handle);
    if (!regular) SetError(error, path + " is not a regular file");
    return regular;
}

}  // namespace Velmora::Platform
