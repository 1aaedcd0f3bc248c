/*
 * Opens, copies, renames and replaces files through the Win32 calls, with paths widened to UTF-16
 * just before each use. A failure is read from the system's last error and turned into text for
 * the caller; a refused rename also sets errno, so that callers can test the same codes as on
 * Linux. CopyContents works only through FileHandle's positioned reads and writes, whose failures
 * arrive in errno instead. ReplaceFile fills a temporary file in the target's folder, closes it
 * and moves it over the target.
 */
#include "platform/FileAccess.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <random>
#include <vector>

#include "platform/Win32_windows.h"

// Links and junctions are opened themselves (FILE_FLAG_OPEN_REPARSE_POINT) and refused by their
// attributes; a rename that must not replace is MoveFileExW without MOVEFILE_REPLACE_EXISTING.

namespace Velmora::Platform {
namespace {

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

std::string LastErrorText() { return ErrorText(::GetLastError()); }

// The folder part of a path with either separator ("." when it has none).
std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash == 0 ? 1 : slash);
}

// Accepts both separators, as FolderOf does: "C:\dir/a.txt" gives "a.txt", and a path without a
// separator is returned whole.
std::string NameOf(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

FileHandle OpenRegularFile(const std::string& path, std::int64_t& size, std::string* error) {
    // Others may read, rename and delete it meanwhile, never write it.
    FileHandle file(AsNative(::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
    if (!file.IsOpen()) {
        ErrnoFromLastError();
        SetError(error, path + ": " + LastErrorText());
        return file;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // Asked of the open handle, so the answer and the size belong to the file that is returned,
    // even if the name has since been given to another.
    if (!::GetFileInformationByHandle(AsHandle(file.NativeHandle()), &info) || !IsRegularFile(info)) {
        SetError(error, path + " is not a regular file");
        return FileHandle();
    }
    size = static_cast<std::int64_t>(SizeOf(info));
    return file;
}

bool CopyContents(const FileHandle& from, const FileHandle& to, std::int64_t size, std::string* error) {
    // The buffer is as large as the file, up to 1 MiB, and at least one byte. A size of 2,500,000
    // is copied in pieces of 1,048,576, 1,048,576 and 402,848 bytes; a size of 0 skips the loop
    // and succeeds.
    std::vector<char> buffer(static_cast<std::size_t>(std::min<std::int64_t>(1 << 20, std::max<std::int64_t>(size, 1))));
    for (std::int64_t at = 0; at < size;) {
        const std::int64_t n = from.ReadAt(static_cast<std::uint64_t>(at), buffer.data(),
                                           static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), size - at)));
        // Zero means `from` ended before `size` bytes were copied, for example because it was cut
        // after its size was taken. What was already written stays in `to`.
        if (n <= 0) {
            SetError(error, n == 0 ? std::string("the file ends early") : std::string("cannot read: ") + std::strerror(errno));
            return false;
        }
        if (!to.WriteAt(static_cast<std::uint64_t>(at), buffer.data(), static_cast<std::size_t>(n))) {
            SetError(error, std::string("cannot write: ") + std::strerror(errno));
            return false;
        }
        at += n;
    }
    return true;
}

bool RenameNoReplace(const std::string& from, const std::string& to, std::string* error) {
    // Without MOVEFILE_REPLACE_EXISTING a taken name (a file, a folder, a link) fails the move.
    if (::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), 0)) return true;
    // Taken at once, because building the message below may make system calls that replace the
    // last error.
    const DWORD failure = ::GetLastError();
    SetError(error, "cannot rename " + from + " to " + to + ": " + ErrorText(failure));
    // Set after the message is built, so that nothing in between can change what the caller reads.
    errno = ErrnoFrom(failure);
    return false;
}

bool RenameOpenFileNoReplace(const FileHandle& file, const std::string& from, const std::string& to,
                             std::string* error) {
    // FileRenameInfo takes the system's own form of a full path: "\??\C:\..." or "\??\UNC\...".
    const std::wstring wanted = Widen(to);
    // With no buffer the call returns the length needed, terminating null included. The second
    // call fills the string, and the resize below drops the null, which would otherwise become
    // part of the new name.
    const DWORD length = ::GetFullPathNameW(wanted.c_str(), 0, nullptr, nullptr);
    std::wstring full(length, L'\0');
    if (length == 0 || ::GetFullPathNameW(wanted.c_str(), length, full.data(), nullptr) == 0) {
        SetError(error, "cannot rename " + from + " to " + to + ": " + LastErrorText());
        return false;
    }
    full.resize(std::wcslen(full.c_str()));
    std::wstring native;
    if (full.rfind(L"\\\\?\\", 0) == 0) {
        native = L"\\??\\" + full.substr(4);
    } else if (full.rfind(L"\\\\", 0) == 0) {
        native = L"\\??\\UNC\\" + full.substr(2);
    } else {
        native = L"\\??\\" + full;
    }
    // The name is stored behind the structure's fixed fields, in the same block. The structure
    // already counts one character of it, so there is room for the whole name and a zero after it.
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + native.size() * sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    // Counted in bytes without a terminator: a name of 10 characters gives 20.
    rename->FileNameLength = static_cast<DWORD>(native.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, native.data(), native.size() * sizeof(wchar_t));
    if (::SetFileInformationByHandle(AsHandle(file.NativeHandle()), FileRenameInfo, rename,
                                     static_cast<DWORD>(buffer.size()))) {
        return true;
    }
    const DWORD failure = ::GetLastError();
    SetError(error, "cannot rename " + from + " to " + to + ": " + ErrorText(failure));
    errno = ErrnoFrom(failure);
    return false;
}

bool ReplaceFile(const std::string& path, const std::string& contents, std::string* error) {
    const std::string folder = FolderOf(path);
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = folder + "\\." + NameOf(path) + "." + std::to_string(random()) + ".tmp";
        // CREATE_NEW fails on an existing name instead of opening it, and the share mode of 0
        // keeps others from opening the file while it is being filled.
        const HANDLE handle = ::CreateFileW(Widen(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_EXISTS) continue;
            SetError(error, "cannot open file " + temporary + ": " + LastErrorText());
            return false;
        }
        FileHandle file(AsNative(handle));
        const bool written = file.WriteAt(0, contents.data(), contents.size());
        // Must come before the delete and the move: the handle shares nothing, so both would be
        // refused while it is open.
        file.Close();
        if (!written) {
            ::DeleteFileW(Widen(temporary).c_str());
            SetError(error, "cannot write " + temporary + ": " + std::strerror(errno));
            return false;
        }
        // A rename over the name: a link there is replaced, never followed.
        if (!::MoveFileExW(Widen(temporary).c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING)) {
            // Saved before the delete, which may replace the last error.
            const DWORD failure = ::GetLastError();
            ::DeleteFileW(Widen(temporary).c_str());
            SetError(error, "cannot replace " + path + ": " + ErrorText(failure));
            return false;
        }
        return true;
    }
    SetError(error, "cannot find a free temporary name in " + folder);
    return false;
}

}  // namespace Velmora::Platform
