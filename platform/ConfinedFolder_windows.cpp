#include "platform/ConfinedFolder.h"

#include <boost/filesystem/operations.hpp>
#include <random>

#include "platform/Win32_windows.h"

// Windows has no calls relative to an open folder: each folder on the way is opened by its path
// with FILE_FLAG_OPEN_REPARSE_POINT and refused when it is a link or junction (its attributes say
// so), and held open without FILE_SHARE_DELETE while the next is opened below it. A folder held
// that way, and every folder above it, can be neither renamed nor replaced, so the path that was
// checked keeps naming the same folders until the file is in place. What the object made is told
// apart by its volume serial number and file index. Permission bits have no Windows meaning:
// SetMode only checks that the entry is still the file or folder this object made. A rename in a
// folder made new never replaces (MoveFileExW without MOVEFILE_REPLACE_EXISTING).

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
// `identity` is set when they can.
int IsPlainFolder(const FileHandle& handle, FileIdentity* identity = nullptr) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(AsHandle(handle.NativeHandle()), &info)) return -1;
    if (identity != nullptr) *identity = IdentityOf(info);
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsReparsePoint(info) ? 1 : 0;
}

// The entry at `path` itself (a link or junction is not followed) is the one of `device` and
// `inode`.
bool Holds(const std::string& path, std::uint64_t device, std::uint64_t inode) {
    const FileHandle entry(AsNative(OpenNoFollow(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS)));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!entry.IsOpen() || !::GetFileInformationByHandle(AsHandle(entry.NativeHandle()), &info)) return false;
    FileIdentity wanted;
    wanted.device = device;
    wanted.inode = inode;
    return SameFile(IdentityOf(info), wanted);
}

}  // namespace

ConfinedFolder::NewFile::NewFile(ConfinedFolder& owner, FileHandle folder, std::string folderPath, FileHandle file,
                                 std::string temporaryName, std::vector<std::string> parts)
    : m_owner(owner),
      m_folder(std::move(folder)),
      m_folderPath(std::move(folderPath)),
      m_file(std::move(file)),
      m_temporaryName(std::move(temporaryName)),
      m_parts(std::move(parts)) {}

ConfinedFolder::NewFile::~NewFile() {
    if (m_file.IsOpen()) {
        m_file.Close();
        ::DeleteFileW(Widen(m_folderPath + "\\" + m_temporaryName).c_str());
    }
}

bool ConfinedFolder::NewFile::Write(const char* data, std::size_t size) {
    if (!m_file.WriteAt(m_written, data, size)) return false;
    m_written += size;
    return true;
}

bool ConfinedFolder::NewFile::Commit(unsigned, std::string* error) {
    const std::string name = Joined(m_parts, m_parts.size());
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = ::GetFileInformationByHandle(AsHandle(m_file.NativeHandle()), &info);
    const DWORD infoError = ::GetLastError();
    m_file.Close();
    const std::wstring temporary = Widen(m_folderPath + "\\" + m_temporaryName);
    if (!known) {
        SetError(error, name + ": " + ErrorText(infoError));
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    // In a folder of its own nothing that is there is replaced; otherwise the rename replaces a
    // link (or file) at the name itself, and a folder there makes it fail.
    const DWORD flags = m_owner.m_exclusive ? 0 : MOVEFILE_REPLACE_EXISTING;
    if (!::MoveFileExW(temporary.c_str(), Widen(m_folderPath + "\\" + m_parts.back()).c_str(), flags)) {
        const DWORD failure = ::GetLastError();
        SetError(error, name + (failure == ERROR_ALREADY_EXISTS || failure == ERROR_FILE_EXISTS
                                    ? std::string(": already there; left as it is")
                                    : ": " + ErrorText(failure)));
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    const FileIdentity identity = IdentityOf(info);
    m_owner.NoteMade(m_parts, m_parts.size(), identity.device, identity.inode, false);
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

std::unique_ptr<ConfinedFolder> ConfinedFolder::MakeNew(const std::string& parent, const std::string& name,
                                                        bool& taken, std::string* error) {
    taken = false;
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) {
        SetError(error, "no folder name");
        return nullptr;
    }
    std::unique_ptr<ConfinedFolder> folder(new ConfinedFolder());
    folder->m_parentPath = parent;
    while (!folder->m_parentPath.empty() &&
           (folder->m_parentPath.back() == '\\' || folder->m_parentPath.back() == '/')) {
        folder->m_parentPath.pop_back();
    }
    // The parent is the caller's choice (the Downloads folder may be reached through a link).
    folder->m_parent = FileHandle(AsNative(::CreateFileW(Widen(parent).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE,
                                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
    if (!folder->m_parent.IsOpen()) {
        SetError(error, parent + ": " + ErrorText(::GetLastError()));
        return nullptr;
    }
    const std::string path = folder->m_parentPath + "\\" + name;
    // CreateDirectoryW makes a new entry or fails: a link, file or folder at the name is never
    // taken over.
    if (!::CreateDirectoryW(Widen(path).c_str(), nullptr)) {
        const DWORD failure = ::GetLastError();
        taken = failure == ERROR_ALREADY_EXISTS || failure == ERROR_FILE_EXISTS;
        SetError(error, path + ": " + ErrorText(failure));
        return nullptr;
    }
    folder->m_rootName = name;
    folder->m_exclusive = true;
    folder->m_root = HoldFolder(path);
    FileIdentity identity;
    if (!folder->m_root.IsOpen() || IsPlainFolder(folder->m_root, &identity) != 1) {
        SetError(error, path + ": " + ErrorText(::GetLastError()));
        return nullptr;
    }
    folder->m_rootPath = path;
    folder->m_rootDevice = identity.device;
    folder->m_rootInode = identity.inode;
    return folder;
}

ConfinedFolder::~ConfinedFolder() = default;

const ConfinedFolder::MadeEntry* ConfinedFolder::FindMade(const std::vector<std::string>& parts,
                                                          std::size_t count) const {
    const auto found = m_madeIndex.find(Joined(parts, count));
    return found == m_madeIndex.end() ? nullptr : &m_made[found->second];
}

void ConfinedFolder::NoteMade(const std::vector<std::string>& parts, std::size_t count, std::uint64_t device,
                              std::uint64_t inode, bool folder) {
    m_madeIndex[Joined(parts, count)] = m_made.size();
    m_made.push_back({std::vector<std::string>(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count)),
                      device, inode, folder});
}

FileHandle ConfinedFolder::OpenFolder(const std::vector<std::string>& parts, std::size_t count, bool create,
                                      std::string* path, std::string* error) {
    std::string at = m_rootPath;
    FileHandle held;  // the folder at `at`, once below the root (which stays held by this object)
    for (std::size_t i = 0; i < count; ++i) {
        at += "\\" + parts[i];
        const MadeEntry* made = FindMade(parts, i + 1);
        bool madeNow = false;
        FileHandle next = HoldFolder(at);
        const DWORD openError = next.IsOpen() ? ERROR_SUCCESS : ::GetLastError();
        const bool missing = openError == ERROR_FILE_NOT_FOUND || openError == ERROR_PATH_NOT_FOUND;
        if (made == nullptr && create && (m_exclusive || missing)) {
            if (::CreateDirectoryW(Widen(at).c_str(), nullptr)) {
                madeNow = true;
            } else if (const DWORD failure = ::GetLastError(); failure != ERROR_ALREADY_EXISTS || m_exclusive) {
                SetError(error, Joined(parts, i + 1) + (failure == ERROR_ALREADY_EXISTS
                                                            ? std::string(": already there; left as it is")
                                                            : ": " + ErrorText(failure)));
                return FileHandle();
            }
            next = HoldFolder(at);
        }
        if (made == nullptr && !madeNow && m_exclusive) {
            SetError(error, Joined(parts, i + 1) + ": not made by the updater");
            return FileHandle();
        }
        if (!next.IsOpen()) {
            SetError(error, Joined(parts, i + 1) + ": " + ErrorText(::GetLastError()));
            return FileHandle();
        }
        FileIdentity identity;
        if (IsPlainFolder(next, &identity) != 1) {
            SetError(error, Joined(parts, i + 1) + ": not a folder (a link or a file)");
            return FileHandle();
        }
        if (made != nullptr && (identity.inode != made->inode || (identity.device != made->device &&
                                                                   identity.device != 0 && made->device != 0))) {
            SetError(error, Joined(parts, i + 1) + ": replaced while the updater worked in it");
            return FileHandle();
        }
        if (madeNow) NoteMade(parts, i + 1, identity.device, identity.inode, true);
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
        FileHandle file(AsNative(::CreateFileW(Widen(folderPath + "\\" + temporary).c_str(), GENERIC_READ | GENERIC_WRITE,
                                               0, nullptr, CREATE_NEW,
                                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
        if (file.IsOpen()) {
            return std::make_unique<NewFile>(*this, std::move(folder), std::move(folderPath), std::move(file), temporary,
                                             parts);
        }
        if (::GetLastError() != ERROR_FILE_EXISTS) {
            SetError(error, Joined(parts, parts.size()) + ": " + ErrorText(::GetLastError()));
            break;
        }
    }
    if (error != nullptr && error->empty()) *error = Joined(parts, parts.size()) + ": no free temporary name";
    return nullptr;
}

bool ConfinedFolder::Made(const std::vector<std::string>& parts) const {
    return !parts.empty() && FindMade(parts, parts.size()) != nullptr;
}

bool ConfinedFolder::SetMode(const std::vector<std::string>& parts, unsigned, std::string* error) {
    const MadeEntry* made = parts.empty() ? nullptr : FindMade(parts, parts.size());
    if (made == nullptr) {
        SetError(error, Joined(parts, parts.size()) + ": not made by the updater; left as it is");
        return false;
    }
    std::string folderPath;
    const FileHandle folder = OpenFolder(parts, parts.size() - 1, false, &folderPath, error);
    if (!folder.IsOpen()) return false;
    if (!Holds(folderPath + "\\" + parts.back(), made->device, made->inode)) {
        SetError(error, Joined(parts, parts.size()) + ": not changed");
        return false;
    }
    return true;
}

void ConfinedFolder::RemoveMade() {
    if (!m_root.IsOpen()) return;
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) {
        std::string folderPath;
        FileHandle folder = OpenFolder(it->parts, it->parts.size() - 1, false, &folderPath, nullptr);
        if (!folder.IsOpen()) continue;
        const std::string path = folderPath + "\\" + it->parts.back();
        if (Holds(path, it->device, it->inode)) {
            if (it->folder) {
                ::RemoveDirectoryW(Widen(path).c_str());
            } else {
                ::DeleteFileW(Widen(path).c_str());
            }
        }
    }
    m_made.clear();
    m_madeIndex.clear();
    if (m_parent.IsOpen()) {
        const std::string path = m_parentPath + "\\" + m_rootName;
        // The root's own handle goes first: a folder held open cannot be removed.
        if (Holds(path, m_rootDevice, m_rootInode)) {
            m_root.Close();
            ::RemoveDirectoryW(Widen(path).c_str());
        }
    }
}

}  // namespace Velmora::Platform
