#include "platform/ConfinedFolder.h"

#include <boost/filesystem/operations.hpp>
#include <random>

#include "platform/Win32_windows.h"

// Windows has no calls relative to an open folder: each folder on the way is opened by its path
// with FILE_FLAG_OPEN_REPARSE_POINT and refused when it is a link or junction (its attributes say
// so), and held open without FILE_SHARE_DELETE while the next is opened below it. A folder held
// that way, and every folder above it, can be neither renamed nor replaced, so the path that was
// checked keeps naming the same folders until the file is in place. Permission bits have no
// Windows meaning: SetMode only checks that the entry is a file or folder of ours.

namespace Velmora::Platform {
namespace {

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

std::string Joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) text += (i == 0 ? "" : "\\") + parts[i];
    return text;
}

// A folder held so that it stays where it is: others may read and write in it, not move it.
FileHandle HoldFolder(const std::string& path) {
    return FileHandle(AsNative(::CreateFileW(Widen(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
}

// 1: a folder (not a link or junction); 0: something else; -1: its attributes cannot be read.
int IsPlainFolder(const FileHandle& handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(AsHandle(handle.NativeHandle()), &info)) return -1;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsReparsePoint(info) ? 1 : 0;
}

}  // namespace

ConfinedFolder::NewFile::NewFile(FileHandle folder, std::string folderPath, FileHandle file, std::string temporaryName,
                                 std::string name)
    : m_folder(std::move(folder)),
      m_folderPath(std::move(folderPath)),
      m_file(std::move(file)),
      m_temporaryName(std::move(temporaryName)),
      m_name(std::move(name)) {}

ConfinedFolder::NewFile::~NewFile() {
    if (m_file.IsOpen()) {
        m_file.Close();
        ::DeleteFileW(Widen(m_folderPath + "\\" + m_temporaryName).c_str());
    }
}

bool ConfinedFolder::NewFile::Write(const char* data, std::size_t size) {
    LARGE_INTEGER end{};
    if (!::GetFileSizeEx(AsHandle(m_file.NativeHandle()), &end)) {
        ErrnoFromLastError();
        return false;
    }
    return m_file.WriteAt(static_cast<std::uint64_t>(end.QuadPart), data, size);
}

bool ConfinedFolder::NewFile::Commit(unsigned, std::string* error) {
    m_file.Close();
    const std::wstring temporary = Widen(m_folderPath + "\\" + m_temporaryName);
    // A rename over the name: a link or file there is replaced itself; a folder there fails it.
    if (!::MoveFileExW(temporary.c_str(), Widen(m_folderPath + "\\" + m_name).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        SetError(error, m_name + ": " + ErrorText(::GetLastError()));
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

ConfinedFolder::ConfinedFolder(const std::string& root, std::string* error) {
    boost::system::error_code ec;
    boost::filesystem::create_directories(boost::filesystem::path(Widen(root)), ec);
    // The root itself is the caller's choice and may be reached through a link; only what lies
    // below it is confined.
    m_root = FileHandle(AsNative(::CreateFileW(Widen(root).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                               FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
    m_rootPath = root;
    while (!m_rootPath.empty() && (m_rootPath.back() == '\\' || m_rootPath.back() == '/')) m_rootPath.pop_back();
    if (!m_root.IsOpen()) SetError(error, root + ": " + ErrorText(::GetLastError()));
}

ConfinedFolder::~ConfinedFolder() = default;

FileHandle ConfinedFolder::OpenFolder(const std::vector<std::string>& parts, std::size_t count, bool create,
                                      std::string* path, std::string* error) {
    std::string at = m_rootPath;
    FileHandle held;  // the folder at `at`, once below the root (which stays held by this object)
    for (std::size_t i = 0; i < count; ++i) {
        at += "\\" + parts[i];
        FileHandle next = HoldFolder(at);
        if (!next.IsOpen() && create && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
            if (!::CreateDirectoryW(Widen(at).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
                SetError(error, Joined(parts, i + 1) + ": " + ErrorText(::GetLastError()));
                return FileHandle();
            }
            next = HoldFolder(at);
        }
        if (!next.IsOpen()) {
            SetError(error, Joined(parts, i + 1) + ": " + ErrorText(::GetLastError()));
            return FileHandle();
        }
        if (IsPlainFolder(next) != 1) {
            SetError(error, Joined(parts, i + 1) + ": not a folder (a link or a file)");
            return FileHandle();
        }
        // Held below, the one above may go: it can no longer be moved while this one is open.
        held = std::move(next);
    }
    if (path != nullptr) *path = at;
    if (held.IsOpen()) return held;
    // The root itself: a second handle of it.
    HANDLE again = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), AsHandle(m_root.NativeHandle()), ::GetCurrentProcess(), &again, 0,
                           FALSE, DUPLICATE_SAME_ACCESS)) {
        SetError(error, m_rootPath + ": " + ErrorText(::GetLastError()));
        return FileHandle();
    }
    return FileHandle(AsNative(again));
}

bool ConfinedFolder::MakeFolder(const std::vector<std::string>& parts, std::string* error) {
    return OpenFolder(parts, parts.size(), true, nullptr, error).IsOpen();
}

std::unique_ptr<ConfinedFolder::NewFile> ConfinedFolder::CreateFile(const std::vector<std::string>& parts,
                                                                    std::string* error) {
    if (parts.empty()) {
        SetError(error, "no file name");
        return nullptr;
    }
    std::string folderPath;
    FileHandle folder = OpenFolder(parts, parts.size() - 1, true, &folderPath, error);
    if (!folder.IsOpen()) return nullptr;
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temporary = "." + parts.back() + "." + std::to_string(random()) + ".part";
        if (temporary.size() > 255) temporary = "." + std::to_string(random()) + ".part";
        FileHandle file(AsNative(::CreateFileW(Widen(folderPath + "\\" + temporary).c_str(), GENERIC_WRITE, 0,
                                               nullptr, CREATE_NEW,
                                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
        if (file.IsOpen()) {
            return std::make_unique<NewFile>(std::move(folder), std::move(folderPath), std::move(file), temporary,
                                             parts.back());
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            SetError(error, Joined(parts, parts.size()) + ": " + ErrorText(::GetLastError()));
            break;
        }
    }
    if (error != nullptr && error->empty()) *error = Joined(parts, parts.size()) + ": no free temporary name";
    return nullptr;
}

bool ConfinedFolder::SetMode(const std::vector<std::string>& parts, unsigned, std::string* error) {
    std::string folderPath = m_rootPath;
    FileHandle folder;
    if (!parts.empty()) {
        folder = OpenFolder(parts, parts.size() - 1, false, &folderPath, error);
        if (!folder.IsOpen()) return false;
    }
    const std::string path = parts.empty() ? m_rootPath : folderPath + "\\" + parts.back();
    const HANDLE handle = ::CreateFileW(Widen(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    const bool plain = handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &info) &&
                       !IsReparsePoint(info);
    if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    if (!plain) SetError(error, Joined(parts, parts.size()) + ": not changed");
    return plain;
}

}  // namespace Velmora::Platform
