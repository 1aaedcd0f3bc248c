#include "platform/PrivateFile.h"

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

bool MakePrivateFolder(const std::string& path, std::string* reason) {
    if (path.empty()) {
        SetReason(reason, "no folder named");
        return false;
    }
    const auto descriptor = OwnerOnlyDescriptor();
    SECURITY_ATTRIBUTES ownerOnly{};
    ownerOnly.nLength = sizeof ownerOnly;
    ownerOnly.lpSecurityDescriptor = descriptor.get();
    // Each missing level from the top down (after a drive, "C:\", or a share, "\\host\share\");
    // an existing one (or one made meanwhile by another process) is taken as it is.
    std::size_t start = 1;
    if (path.size() >= 2 && path[1] == ':') start = 3;
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        start = path.find_first_of("/\\", 2);
        start = start == std::string::npos ? path.size() : path.find_first_of("/\\", start + 1);
    }
    for (std::size_t end = path.find_first_of("/\\", start);; end = path.find_first_of("/\\", end + 1)) {
        const std::string level = path.substr(0, end);
        if (!level.empty() && !IsSeparator(level.back()) &&
            !::CreateDirectoryW(Widen(level).c_str(), descriptor ? &ownerOnly : nullptr) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS) {
            SetReason(reason, LastErrorText(level));
            return false;
        }
        if (end == std::string::npos) break;
    }
    const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        SetReason(reason, path + " is not a folder");
        return false;
    }
    return true;
}

}  // namespace Velmora::Platform
