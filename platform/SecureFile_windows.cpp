#include "platform/SecureFile.h"

#include <system_error>

#include "platform/FileOwner_windows.h"
#include "platform/Win32_windows.h"

// Windows means for the Linux rules: a name is opened with FILE_FLAG_OPEN_REPARSE_POINT, so a
// symbolic link or junction is opened itself and then refused by its attributes; a file's identity
// is its volume serial number and file index; a new file is made with CREATE_NEW, never over an
// existing name. The handles these open let other programs read and rename or delete, never write,
// so a file cannot change while the updater writes or reads it here. There is no mode to tighten: a
// file takes the access list of its folder (the user's own Downloads or local application data).

namespace Velmora::Platform {
namespace {

constexpr DWORD kOurSharing = FILE_SHARE_READ | FILE_SHARE_DELETE;

[[noreturn]] void Throw(const std::string& what) {
    throw std::system_error(ErrnoFromLastError(), std::generic_category(), what);
}

bool Missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// A handle that only looks: attributes and owner (no sharing conflict with any open of the file).
HANDLE OpenToLook(const std::string& path, DWORD access = FILE_READ_ATTRIBUTES) {
    return ::CreateFileW(Widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

FileHandle OpenOwn(const std::string& path, const FileIdentity& identity, bool forWriting, std::int64_t& size) {
    const DWORD access = GENERIC_READ | READ_CONTROL | (forWriting ? GENERIC_WRITE | DELETE : 0);
    FileHandle file(AsNative(::CreateFileW(Widen(path).c_str(), access, kOurSharing, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
    if (!file.IsOpen()) {
        ErrnoFromLastError();
        return file;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(AsHandle(file.NativeHandle()), &info)) {
        ErrnoFromLastError();
        return FileHandle();
    }
    if (!IsRegularFile(info) || info.nNumberOfLinks != 1 || !SameFile(IdentityOf(info), identity) ||
        !OwnedByUser(AsHandle(file.NativeHandle()))) {
        errno = EPERM;
        return FileHandle();
    }
    size = static_cast<std::int64_t>(SizeOf(info));
    return file;
}

// Deletes the file open as `handle` (opened with DELETE access): its name goes at once where the
// file system can do that while other handles are open, else when the last one closes.
bool DeleteOpenFile(HANDLE handle) {
    // FileDispositionInfoEx and its flags (Windows 10), spelt out: the headers offer them only
    // to builds for later versions than the updater needs.
    constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    constexpr DWORD kDelete = 0x1;
    constexpr DWORD kPosixSemantics = 0x2;
    struct {
        DWORD flags;
    } now{kDelete | kPosixSemantics};
    if (::SetFileInformationByHandle(handle, kDispositionInfoEx, &now, sizeof now)) return true;
    FILE_DISPOSITION_INFO later{};
    later.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &later, sizeof later) != 0;
}

// Deletes what `path` names (never what a link there points to) when `matches` accepts its
// identity. 1: deleted; 0: missing; -1: something else is there, or it could not be deleted.
template <class Matches>
int DeleteIf(const std::string& path, Matches matches) {
    const HANDLE handle = OpenToLook(path, FILE_READ_ATTRIBUTES | DELETE);
    if (handle == INVALID_HANDLE_VALUE) return Missing(::GetLastError()) ? 0 : -1;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool same = ::GetFileInformationByHandle(handle, &info) && matches(IdentityOf(info));
    const bool deleted = same && DeleteOpenFile(handle);
    ::CloseHandle(handle);
    return deleted ? 1 : -1;
}

}  // namespace

std::optional<FileStatus> LookAt(const std::string& path) {
    const HANDLE handle = OpenToLook(path, FILE_READ_ATTRIBUTES | READ_CONTROL);
    if (handle == INVALID_HANDLE_VALUE) {
        if (Missing(::GetLastError())) return std::nullopt;
        Throw("cannot look at " + path);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        const DWORD error = ::GetLastError();
        ::CloseHandle(handle);
        ::SetLastError(error);
        Throw("cannot look at " + path);
    }
    FileStatus status;
    status.identity = IdentityOf(info);
    status.size = static_cast<std::int64_t>(SizeOf(info));
    status.regular = IsRegularFile(info);
    status.ownedByUser = OwnedByUser(handle);
    status.links = info.nNumberOfLinks;
    ::CloseHandle(handle);
    return status;
}

FileHandle OpenOwnFile(const std::string& path, const FileIdentity& identity, std::int64_t& size) {
    return OpenOwn(path, identity, true, size);
}

FileHandle OpenOwnFileForReading(const std::string& path, const FileIdentity& identity, std::int64_t& size) {
    return OpenOwn(path, identity, false, size);
}

FileHandle CreateNewFile(const std::string& path, FileIdentity& identity) {
    FileHandle file(AsNative(::CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kOurSharing,
                                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                           nullptr)));
    if (!file.IsOpen()) Throw("cannot create " + path);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(AsHandle(file.NativeHandle()), &info)) {
        const DWORD error = ::GetLastError();
        DeleteOpenFile(AsHandle(file.NativeHandle()));
        ::SetLastError(error);
        Throw("cannot read the status of " + path);
    }
    identity = IdentityOf(info);
    return file;
}

bool UnlinkIfIdentity(const std::string& path, const FileIdentity& identity) {
    return DeleteIf(path, [&identity](const FileIdentity& found) { return SameFile(found, identity); }) >= 0;
}

std::int64_t RegularFileSize(const std::string& path) {
    const HANDLE handle = OpenToLook(path);
    if (handle == INVALID_HANDLE_VALUE) return -1;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool regular = ::GetFileInformationByHandle(handle, &info) && IsRegularFile(info);
    ::CloseHandle(handle);
    return regular ? static_cast<std::int64_t>(SizeOf(info)) : -1;
}

bool NamesSameFile(const std::string& path, const FileHandle& file) {
    const HANDLE handle = OpenToLook(path);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION byName{}, byHandle{};
    const bool same = ::GetFileInformationByHandle(handle, &byName) &&
                      ::GetFileInformationByHandle(AsHandle(file.NativeHandle()), &byHandle) &&
                      !IsReparsePoint(byName) && SameFile(IdentityOf(byName), IdentityOf(byHandle));
    ::CloseHandle(handle);
    return same;
}

bool UnlinkIfSameFile(const std::string& path, const FileHandle& file) {
    BY_HANDLE_FILE_INFORMATION own{};
    if (!::GetFileInformationByHandle(AsHandle(file.NativeHandle()), &own)) return false;
    const FileIdentity identity = IdentityOf(own);
    return DeleteIf(path, [&identity](const FileIdentity& found) { return SameFile(found, identity); }) == 1;
}

}  // namespace Velmora::Platform
