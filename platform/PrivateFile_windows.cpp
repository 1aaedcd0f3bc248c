#include "platform/PrivateFile.h"

#include <algorithm>
#include <random>
#include <vector>

#include "platform/FileAccess.h"
#include "platform/FileOwner_windows.h"
#include "platform/Win32_windows.h"

// The owner and "writable by nobody else" come from the file's security descriptor: the owner is
// this user (or the administrators, as for files an administrator makes), and only the user, the
// system and the administrators may write it. Links and junctions are opened themselves and
// refused. Folders made here get an access list of the user and the system alone.

namespace Velmora::Platform {
namespace {

void SetReason(std::string* reason, const std::string& text) {
    if (reason != nullptr) *reason = text;
}

std::string LastErrorText(const std::string& path) { return path + ": " + ErrorText(::GetLastError()); }

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

PrivateFileRead ReadPrivateFile(const std::string& path, std::size_t maxBytes, std::string& contents,
                                std::string* reason) {
    contents.clear();
    const FileHandle file(AsNative(::CreateFileW(Widen(path).c_str(), GENERIC_READ | READ_CONTROL,
                                                 FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
    if (!file.IsOpen()) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return PrivateFileRead::Missing;
        SetReason(reason, path + ": " + ErrorText(error));
        return PrivateFileRead::Refused;
    }
    const HANDLE handle = AsHandle(file.NativeHandle());
    BY_HANDLE_FILE_INFORMATION info{};
    std::string refusal;
    if (!::GetFileInformationByHandle(handle, &info)) {
        refusal = LastErrorText(path);
    } else if (IsReparsePoint(info)) {
        refusal = path + " is a symbolic link";
    } else if (!IsRegularFile(info)) {
        refusal = path + " is not a regular file";
    } else if (!OwnedByUser(handle)) {
        refusal = path + " belongs to another user";
    } else if (WritableByOthers(handle)) {
        refusal = path + " may be written by other users";
    } else if (SizeOf(info) > maxBytes) {
        refusal = path + " is longer than " + std::to_string(maxBytes) + " bytes";
    }
    if (refusal.empty()) {
        std::vector<char> buffer(static_cast<std::size_t>(SizeOf(info)) + 1);
        const std::int64_t read = file.ReadAt(0, buffer.data(), buffer.size());
        if (read < 0) {
            refusal = LastErrorText(path);
        } else if (static_cast<std::size_t>(read) > maxBytes) {
            refusal = path + " is longer than " + std::to_string(maxBytes) + " bytes";
        } else {
            contents.assign(buffer.data(), static_cast<std::size_t>(read));
        }
    }
    if (refusal.empty()) return PrivateFileRead::Read;
    contents.clear();
    SetReason(reason, refusal);
    return PrivateFileRead::Refused;
}

PrivateFileCreate CreatePrivateFile(const std::string& path, const std::string& contents, std::string* reason) {
    const auto slash = path.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? path.substr(0, 1) : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = folder + "\\." + name + "." + std::to_string(random()) + ".new";
        const HANDLE handle = ::CreateFileW(Widen(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_EXISTS) continue;
            SetReason(reason, LastErrorText(temporary));
            return PrivateFileCreate::Failed;
        }
        FileHandle file(AsNative(handle));
        const bool written = file.WriteAt(0, contents.data(), contents.size());
        const DWORD writeError = ::GetLastError();
        file.Close();
        if (!written) {
            SetReason(reason, temporary + ": " + ErrorText(writeError));
            ::DeleteFileW(Widen(temporary).c_str());
            return PrivateFileCreate::Failed;
        }
        // Never replaces: a name that is taken, by anything (a link too), stays as it is.
        std::string renameError;
        if (RenameNoReplace(temporary, path, &renameError)) return PrivateFileCreate::Created;
        const int renameErrno = errno;
        ::DeleteFileW(Widen(temporary).c_str());
        if (renameErrno == EEXIST) return PrivateFileCreate::Exists;
        SetReason(reason, renameError);
        return PrivateFileCreate::Failed;
    }
    SetReason(reason, "no free temporary name in " + folder);
    return PrivateFileCreate::Failed;
}

namespace {

// The levels of `path` with the part that names no folder of its own in front: "C:\", "\\host\share\"
// or "\" (none for a relative path).
std::vector<std::string> Levels(const std::string& path, std::string& top) {
    std::size_t start = 0;
    top.clear();
    if (path.size() >= 2 && path[1] == ':') {
        start = path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
        top = path.substr(0, 2) + "\\";
    } else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        start = path.find_first_of("/\\", 2);
        start = start == std::string::npos ? path.size() : path.find_first_of("/\\", start + 1);
        if (start == std::string::npos) start = path.size();
        top = path.substr(0, start) + "\\";
    } else if (!path.empty() && IsSeparator(path[0])) {
        top = "\\";
    }
    std::vector<std::string> levels;
    while (start < path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) end = path.size();
        if (end > start) levels.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return levels;
}

// A level of the updater's, held open (never the link or junction at its name followed) so that
// it can be neither renamed nor replaced while the walk goes on below it.
FileHandle HoldLevel(const std::string& path, DWORD access) {
    return FileHandle(AsNative(::CreateFileW(Widen(path).c_str(), access | FILE_LIST_DIRECTORY | FILE_TRAVERSE |
                                                                      FILE_READ_ATTRIBUTES | READ_CONTROL,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
}

// Gives a folder of the user's the access list of the user and the system alone.
bool MakeOwnerOnly(HANDLE folder) {
    const auto descriptor = OwnerOnlyDescriptor();
    if (!descriptor) return false;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    if (!::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !present) return false;
    return ::SetSecurityInfo(folder, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                             nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

// Walks to the folder: the user's levels as the path names them (made when missing and `make`),
// then each of the updater's, never through a link or junction, each held while the next is
// opened. What counts is that every level passed.
OwnFolderState WalkOwnFolder(const std::string& path, std::size_t ownLevels, bool make, std::string* reason) {
    std::string walked;
    const std::vector<std::string> levels = Levels(path, walked);
    if (levels.empty()) {
        SetReason(reason, "no folder named");
        return OwnFolderState::Refused;
    }
    const std::size_t own = std::min(ownLevels, levels.size());
    for (std::size_t i = 0; i + own < levels.size(); ++i) {
        walked += levels[i];
        if (make && !::CreateDirectoryW(Widen(walked).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
            SetReason(reason, LastErrorText(walked));
            return OwnFolderState::Refused;
        }
        walked += "\\";
    }
    const auto descriptor = OwnerOnlyDescriptor();
    SECURITY_ATTRIBUTES ownerOnly{};
    ownerOnly.nLength = sizeof ownerOnly;
    ownerOnly.lpSecurityDescriptor = descriptor.get();
    FileHandle held;
    for (std::size_t i = levels.size() - own; i < levels.size(); ++i) {
        walked += levels[i];
        const DWORD access = make ? WRITE_DAC : 0;
        FileHandle next = HoldLevel(walked, access);
        if (!next.IsOpen() && make &&
            (::GetLastError() == ERROR_FILE_NOT_FOUND || ::GetLastError() == ERROR_PATH_NOT_FOUND)) {
            if (!::CreateDirectoryW(Widen(walked).c_str(), descriptor ? &ownerOnly : nullptr) &&
                ::GetLastError() != ERROR_ALREADY_EXISTS) {
                SetReason(reason, LastErrorText(walked));
                return OwnFolderState::Refused;
            }
            next = HoldLevel(walked, access);
        }
        if (!next.IsOpen()) {
            const DWORD error = ::GetLastError();
            SetReason(reason, walked + (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                                            ? std::string(" is missing")
                                            : ": " + ErrorText(error)));
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? OwnFolderState::Missing
                                                                                 : OwnFolderState::Refused;
        }
        const HANDLE handle = AsHandle(next.NativeHandle());
        BY_HANDLE_FILE_INFORMATION info{};
        std::string refusal;
        if (!::GetFileInformationByHandle(handle, &info)) {
            refusal = LastErrorText(walked);
        } else if (IsReparsePoint(info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            refusal = walked + " is a link or not a folder";
        } else if (!OwnedByUser(handle)) {
            refusal = walked + " belongs to another user";
        } else if (WritableByOthers(handle) && (!make || !MakeOwnerOnly(handle) || WritableByOthers(handle))) {
            // Opened to others before: the user's own level is tightened when written to, and not
            // trusted until then.
            refusal = walked + " may be written by other users";
        }
        if (!refusal.empty()) {
            SetReason(reason, refusal);
            return OwnFolderState::Refused;
        }
        held = std::move(next);
        walked += "\\";
    }
    return OwnFolderState::Ready;
}

}  // namespace

OwnFolderState CheckOwnFolder(const std::string& path, std::size_t ownLevels, std::string* reason) {
    return WalkOwnFolder(path, ownLevels, false, reason);
}

bool MakeOwnFolder(const std::string& path, std::size_t ownLevels, std::string* reason) {
    return WalkOwnFolder(path, ownLevels, true, reason) == OwnFolderState::Ready;
}

}  // namespace Velmora::Platform
