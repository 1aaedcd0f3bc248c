#pragma once
// Windows sources only: what every Windows service needs. Text crosses the API as UTF-16 (the W
// calls) and the rest of the program as UTF-8; the ANSI code page is never used, so a name with
// characters outside it (a user name, a folder in another script) arrives whole. Windows error
// codes become errno values where callers read errno, as they do on Linux.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// Two of windows.h's A/W names are names of this layer (FileAccess's ReplaceFile, ConfinedFolder's
// CreateFile); its sources call the W functions by their full names.
#undef CreateFile
#undef ReplaceFile

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/FileHandle.h"

namespace Velmora::Platform {

// UTF-8 to UTF-16; invalid bytes become U+FFFD (no name of ours holds them).
inline std::wstring Widen(const std::string& utf8) {
    if (utf8.empty()) return std::wstring();
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
    return wide;
}

// UTF-16 to UTF-8 (a lone surrogate becomes U+FFFD).
inline std::string Narrow(const wchar_t* wide, std::size_t length) {
    if (length == 0) return std::string();
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), utf8.data(), size, nullptr, nullptr);
    return utf8;
}
inline std::string Narrow(const std::wstring& wide) { return Narrow(wide.data(), wide.size()); }

// The errno value closest to a Windows error code.
inline int ErrnoFrom(DWORD error) {
    switch (error) {
        case ERROR_SUCCESS: return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return EPIPE;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION: return ENOSYS;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME: return EINVAL;
        default: return EIO;
    }
}

// Sets errno from the calling thread's last Windows error and returns it.
inline int ErrnoFromLastError() {
    const int error = ErrnoFrom(::GetLastError());
    errno = error;
    return error;
}

inline HANDLE AsHandle(FileHandle::Native native) { return reinterpret_cast<HANDLE>(native); }
inline FileHandle::Native AsNative(HANDLE handle) { return reinterpret_cast<FileHandle::Native>(handle); }

// A FileIdentity from what GetFileInformationByHandle tells: the volume's serial number and the
// file index. No birth: an NTFS file index carries a sequence number that changes when the index is
// used again, and the creation time is no help (a name made again soon after inherits the old
// one's, and Wine reports the change time there).
inline FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& info) {
    FileIdentity identity;
    identity.device = info.dwVolumeSerialNumber;
    identity.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return identity;
}

// Whether two identities name the same file. A volume serial number of 0 is unknown rather than a
// number: Wine reports 0 through a handle whose file was renamed through another one.
inline bool SameFile(const FileIdentity& a, const FileIdentity& b) {
    return a.inode == b.inode && (a.device == b.device || a.device == 0 || b.device == 0);
}

inline std::uint64_t SizeOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// Opens `path` without following a symbolic link or junction at its last component: the link
// itself is opened, and IsReparsePoint then tells the caller to refuse it. Never inherited.
inline HANDLE OpenNoFollow(const std::string& path, DWORD access, DWORD disposition, DWORD flags = 0) {
    return ::CreateFileW(Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
}

inline bool IsReparsePoint(const BY_HANDLE_FILE_INFORMATION& info) {
    return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

inline bool IsRegularFile(const BY_HANDLE_FILE_INFORMATION& info) {
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// The system's own words for a Windows error code (UTF-8, without the trailing line break).
inline std::string ErrorText(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length > 0 ? Narrow(buffer, length) : "error " + std::to_string(error);
    if (buffer != nullptr) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

}  // namespace Velmora::Platform
