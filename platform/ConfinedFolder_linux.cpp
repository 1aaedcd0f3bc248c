/*
 * Creates folders and files below one root through directory descriptors, and records what it
 * created so that the work can be adjusted or undone later. OpenFolder walks a path one part at a
 * time, refusing links, and the operations on paths reach the parent folder through it. A new file
 * is written under a temporary name in its final folder; Commit renames it into place and records
 * it. Records hold device and inode, which are compared before a recorded entry is changed or
 * removed. A root made by MakeNew is exclusive: entries this object did not make are neither
 * entered nor replaced there.
 */
#include "platform/ConfinedFolder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <random>

#include "platform/Descriptor_linux.h"

namespace Velmora::Platform {
namespace {

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

// Joins the first `count` parts, so {"a", "b", "c"} with 2 gives "a/b"; a larger count stops at
// the last part. The result serves in messages and as the key of m_madeIndex, so NoteMade and
// FindMade must build it the same way.
std::string Joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) text += (i == 0 ? "" : "/") + parts[i];
    return text;
}

// O_NOFOLLOW with O_DIRECTORY makes the open fail on a link or a file instead of going through it;
// OpenFolder turns that failure into its "not a folder" message.
const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Renames within one folder only when nothing is at `to` (errno EEXIST otherwise).
bool RenameNoReplaceAt(int folderFd, const char* from, const char* to) {
    if (::renameat2(folderFd, from, folderFd, to, RENAME_NOREPLACE) == 0) return true;
    // A taken name returns here with errno still EEXIST, which Commit reads for its message. Only
    // a kernel without the call (ENOSYS) or a file system without the flag (EINVAL) goes on to the
    // link.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a second link fails just as well on a taken name.
    if (::linkat(folderFd, from, folderFd, to, 0) != 0) return false;
    ::unlinkat(folderFd, from, 0);
    return true;
}

// The name in the folder still holds the entry of that device and inode (not followed).
bool Holds(int folderFd, const char* name, std::uint64_t device, std::uint64_t inode) {
    struct stat info {};
    return ::fstatat(folderFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && static_cast<std::uint64_t>(info.st_dev) == device &&
           static_cast<std::uint64_t>(info.st_ino) == inode;
}

int Fd(const FileHandle& file) { return static_cast<int>(file.NativeHandle()); }

}  // namespace

// Takes over both descriptors. The owner must still exist when Commit runs, which reads its
// m_exclusive and adds to its records.
ConfinedFolder::NewFile::NewFile(ConfinedFolder& owner, FileHandle folder, std::string folderPath, FileHandle file,
                                 std::string temporaryName, std::vector<std::string> parts)
    : m_owner(owner),
      m_folder(std::move(folder)),
      m_folderPath(std::move(folderPath)),
      m_file(std::move(file)),
      m_temporaryName(std::move(temporaryName)),
      m_parts(std::move(parts)) {}

// An open m_file means Commit was never reached, so the temporary file is dropped. Commit releases
// the handle first, which keeps this from running after either of its outcomes.
ConfinedFolder::NewFile::~NewFile() {
    if (m_file.IsOpen()) {
        m_file.Close();
        ::unlinkat(Fd(m_folder), m_temporaryName.c_str(), 0);
    }
}

bool ConfinedFolder::NewFile::Write(const char* data, std::size_t size) {
    return WriteAll(Fd(m_file), data, size);
}

// Finishes the file under its real name. Each failure removes the temporary file, and the object
// cannot be written to or committed again, because the descriptor is gone either way.
bool ConfinedFolder::NewFile::Commit(unsigned mode, std::string* error) {
    const std::string name = Joined(m_parts, m_parts.size());
    struct stat info {};
    // The mask keeps only the permission bits: 04755 becomes 0755, without set-user-ID. Device and
    // inode are read while the file is still open; a rename does not change them, so they identify
    // the entry under its final name too.
    int failure = ::fchmod(Fd(m_file), static_cast<mode_t>(mode & 0777)) != 0 || ::fstat(Fd(m_file), &info) != 0 ? errno : 0;
    // close can report a delayed write error, so it is checked before the rename. An earlier
    // failure keeps its own errno.
    if (::close(static_cast<int>(m_file.Release())) != 0 && failure == 0) failure = errno;
    if (failure != 0) {
        SetError(error, name + ": " + std::strerror(failure));
        ::unlinkat(Fd(m_folder), m_temporaryName.c_str(), 0);
        return false;
    }
    const char* last = m_parts.back().c_str();
    // In a folder of its own nothing that is there is replaced; otherwise rename replaces a link
    // (or file) at the name itself, and a folder there makes it fail.
    const int folderFd = Fd(m_folder);
    const bool renamed = m_owner.m_exclusive ? RenameNoReplaceAt(folderFd, m_temporaryName.c_str(), last)
                                             : ::renameat(folderFd, m_temporaryName.c_str(), folderFd, last) == 0;
    if (!renamed) {
        // Saved at once, since building the message and the unlink may change errno.
        const int renameFailure = errno;
        SetError(error, name + (renameFailure == EEXIST ? std::string(": already there; left as it is")
                                                        : std::string(": ") + std::strerror(renameFailure)));
        ::unlinkat(folderFd, m_temporaryName.c_str(), 0);
        return false;
    }
    m_owner.NoteMade(m_parts, m_parts.size(), static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino), false);
    return true;
}

// The error code of create_directories is not looked at: if the folder is missing afterwards, the
// open below fails and reports it. The object then exists with a closed m_root.
ConfinedFolder::ConfinedFolder(const std::string& root, std::string* error) {
    boost::system::error_code ec;
    boost::filesystem::create_directories(root, ec);
    // The root itself is the caller's choice and may be reached through a link; only what lies
    // below it is confined.
    m_root = FileHandle(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    m_rootPath = root;
    if (!m_root.IsOpen()) SetError(error, root + ": " + std::strerror(errno));
}

// Makes the root itself as a new folder in `parent`. `taken` is true only when the name was
// already in use, so a caller can tell that case from other failures and try another name.
std::unique_ptr<ConfinedFolder> ConfinedFolder::MakeNew(const std::string& parent, const std::string& name,
                                                        bool& taken, std::string* error) {
    taken = false;
    // The name must be a single entry directly in the parent; a slash or ".." would lead
    // elsewhere.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        SetError(error, "no folder name");
        return nullptr;
    }
    std::unique_ptr<ConfinedFolder> folder(new ConfinedFolder());
    // The parent is the caller's choice (the Downloads folder may be reached through a link).
    folder->m_parent = FileHandle(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    folder->m_parentPath = parent;
    if (!folder->m_parent.IsOpen()) {
        SetError(error, parent + ": " + std::strerror(errno));
        return nullptr;
    }
    // mkdir makes a new entry or fails: a link, file or folder at the name is never taken over.
    if (::mkdirat(Fd(folder->m_parent), name.c_str(), 0755) != 0) {
        taken = errno == EEXIST;
        SetError(error, parent + "/" + name + ": " + std::strerror(errno));
        return nullptr;
    }
    folder->m_rootName = name;
    folder->m_exclusive = true;
    struct stat info {};
    folder->m_root = FileHandle(::openat(Fd(folder->m_parent), name.c_str(), kFolderFlags));
    folder->m_rootPath = parent + "/" + name;
    if (!folder->m_root.IsOpen() || ::fstat(Fd(folder->m_root), &info) != 0) {
        SetError(error, parent + "/" + name + ": " + std::strerror(errno));
        return nullptr;
    }
    // Kept so that RemoveMade removes the root only while its name still leads to this same
    // folder.
    folder->m_rootDevice = static_cast<std::uint64_t>(info.st_dev);
    folder->m_rootInode = static_cast<std::uint64_t>(info.st_ino);
    return folder;
}

ConfinedFolder::~ConfinedFolder() = default;

// The pointer leads into m_made, so it must not be used after NoteMade has added an entry.
// OpenFolder keeps to this: it notes a folder only where this returned null.
const ConfinedFolder::MadeEntry* ConfinedFolder::FindMade(const std::vector<std::string>& parts,
                                                          std::size_t count) const {
    const auto found = m_madeIndex.find(Joined(parts, count));
    return found == m_madeIndex.end() ? nullptr : &m_made[found->second];
}

// Entries are appended in the order they were made, a folder before its contents, and RemoveMade
// relies on that. When a path is noted twice, as when a file is replaced in a non-exclusive root,
// the index moves to the newer entry and the older one stays in the list.
void ConfinedFolder::NoteMade(const std::vector<std::string>& parts, std::size_t count, std::uint64_t device,
                              std::uint64_t inode, bool folder) {
    m_madeIndex[Joined(parts, count)] = m_made.size();
    m_made.push_back({std::vector<std::string>(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count)),
                      device, inode, folder});
}

// Opens the folder named by the first `count` parts, making absent ones when `create` is set. Each
// part is looked up in the descriptor of the one before, so renaming a folder already passed
// cannot redirect the walk. A count of 0 gives a second descriptor of the root.
FileHandle ConfinedFolder::OpenFolder(const std::vector<std::string>& parts, std::size_t count, bool create,
                                      std::string* path, std::string* error) {
    if (path != nullptr) *path = m_rootPath + (count == 0 ? "" : "/") + Joined(parts, count);
    // A duplicate, because the loop closes `fd` at each step and m_root has to stay open.
    int fd = ::fcntl(Fd(m_root), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        SetError(error, std::strerror(errno));
        return FileHandle();
    }
    for (std::size_t i = 0; i < count; ++i) {
        const char* part = parts[i].c_str();
        const MadeEntry* made = FindMade(parts, i + 1);
        bool madeNow = false;
        int next = -1;
        struct stat info {};
        // In an exclusive root an unrecorded part goes straight to mkdirat, so anything already
        // there is an error. Elsewhere only an absent part is made, and EEXIST is accepted because
        // another process may have made it since the check; the open below still refuses a link or
        // a file.
        if (made == nullptr && create && (m_exclusive || ::fstatat(fd, part, &info, AT_SYMLINK_NOFOLLOW) != 0)) {
            if (::mkdirat(fd, part, 0755) == 0) {
                madeNow = true;
            } else if (const int failure = errno; failure != EEXIST || m_exclusive) {
                SetError(error, Joined(parts, i + 1) + (failure == EEXIST ? std::string(": already there; left as it is")
                                                                          : std::string(": ") + std::strerror(failure)));
                ::close(fd);
                return FileHandle();
            }
        }
        // Reached when `create` is false: with it set, the part was either made just now or
        // already refused.
        if (made == nullptr && !madeNow && m_exclusive) {
            SetError(error, Joined(parts, i + 1) + ": not made by the updater");
            ::close(fd);
            return FileHandle();
        }
        next = ::openat(fd, part, kFolderFlags);
        if (next < 0) {
            const int reason = errno;
            SetError(error, Joined(parts, i + 1) +
                                (reason == ELOOP || reason == ENOTDIR ? ": not a folder (a link or a file)"
                                                                      : std::string(": ") + std::strerror(reason)));
            ::close(fd);
            return FileHandle();
        }
        // The check is made on the opened descriptor, not on the name, so the folder compared is
        // the one the walk continues in.
        if (made != nullptr && (::fstat(next, &info) != 0 || static_cast<std::uint64_t>(info.st_dev) != made->device ||
                                static_cast<std::uint64_t>(info.st_ino) != made->inode)) {
            SetError(error, Joined(parts, i + 1) + ": replaced while the updater worked in it");
            ::close(next);
            ::close(fd);
            return FileHandle();
        }
        if (madeNow) {
            if (::fstat(next, &info) != 0) {
                SetError(error, Joined(parts, i + 1) + ": " + std::strerror(errno));
                ::close(next);
                ::close(fd);
                return FileHandle();
            }
            // Recorded by the identity of the opened folder, which later walks and RemoveMade
            // compare with.
            NoteMade(parts, i + 1, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), true);
        }
        ::close(fd);
        fd = next;
    }
    return FileHandle(fd);
}

bool ConfinedFolder::MakeFolder(const std::vector<std::string>& parts, std::string* error) {
    return OpenFolder(parts, parts.size(), true, nullptr, error).IsOpen();
}

// Opens a temporary file in the target's own folder, making absent folders on the way. The final
// name is not touched until Commit, and being in the same folder lets Commit finish with a plain
// rename.
std::unique_ptr<ConfinedFolder::NewFile> ConfinedFolder::CreateFile(const std::vector<std::string>& parts,
                                                                    std::string* error) {
    if (parts.empty()) {
        SetError(error, "no file name");
        return nullptr;
    }
    std::string folderPath;
    FileHandle folder = OpenFolder(parts, parts.size() - 1, true, &folderPath, error);
    if (!folder.IsOpen()) return nullptr;
    const int folderFd = Fd(folder);
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temporary = "." + parts.back() + "." + std::to_string(random()) + ".part";
        // Linux file systems commonly limit a name to 255 bytes. A 240-byte name with a 10-digit
        // number gives 1 + 240 + 1 + 10 + 5 = 257, so the name is left out and 16 bytes remain.
        if (temporary.size() > 255) temporary = "." + std::to_string(random()) + ".part";
        // O_EXCL makes a taken name fail with EEXIST, which leads to another random number; other
        // errors end the loop. Mode 0600 keeps the unfinished file to its owner until Commit sets
        // the final mode.
        const int fd = ::openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            return std::make_unique<NewFile>(*this, std::move(folder), std::move(folderPath), FileHandle(fd), temporary,
                                             parts);
        }
        if (errno != EEXIST) {
            SetError(error, Joined(parts, parts.size()) + ": " + std::strerror(errno));
            break;
        }
    }
    if (error != nullptr && error->empty()) *error = Joined(parts, parts.size()) + ": no free temporary name";
    return nullptr;
}

// The root is not an entry of the list, so an empty path gives false.
bool ConfinedFolder::Made(const std::vector<std::string>& parts) const {
    return !parts.empty() && FindMade(parts, parts.size()) != nullptr;
}

// Changes only recorded entries, and goes through a descriptor so that the identity check and
// fchmod concern the same file.
bool ConfinedFolder::SetMode(const std::vector<std::string>& parts, unsigned mode, std::string* error) {
    const MadeEntry* made = parts.empty() ? nullptr : FindMade(parts, parts.size());
    if (made == nullptr) {
        SetError(error, Joined(parts, parts.size()) + ": not made by the updater; left as it is");
        return false;
    }
    // Without `create` nothing is added to m_made, so `made` stays valid across this call.
    const FileHandle folder = OpenFolder(parts, parts.size() - 1, false, nullptr, error);
    if (!folder.IsOpen()) return false;
    // O_NONBLOCK keeps the open from waiting if a named pipe now stands at the name.
    const int fd = ::openat(Fd(folder), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_dev) != made->device ||
        static_cast<std::uint64_t>(info.st_ino) != made->inode || ::fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) {
        SetError(error, Joined(parts, parts.size()) + ": " + (fd < 0 ? std::strerror(errno) : "not changed"));
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

void ConfinedFolder::RemoveMade() {
    if (!m_root.IsOpen()) return;
    // An archive may have taken the owner's rights from a folder it made: they come back first,
    // or nothing inside could go.
    for (const MadeEntry& made : m_made) {
        if (made.folder) SetMode(made.parts, 0700);
    }
    // Runs backwards so that contents go before their folder: a, a/b, a/b/f are removed as f, b,
    // a. An entry whose identity no longer matches is left, and so is a folder that still holds
    // something, since AT_REMOVEDIR fails on it.
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) {
        const FileHandle folder = OpenFolder(it->parts, it->parts.size() - 1, false, nullptr, nullptr);
        if (!folder.IsOpen()) continue;
        const char* name = it->parts.back().c_str();
        if (Holds(Fd(folder), name, it->device, it->inode)) ::unlinkat(Fd(folder), name, it->folder ? AT_REMOVEDIR : 0);
    }
    m_made.clear();
    m_madeIndex.clear();
    // Only MakeNew opens m_parent, so a root given to the public constructor is kept.
    if (m_parent.IsOpen() && Holds(Fd(m_parent), m_rootName.c_str(), m_rootDevice, m_rootInode)) {
        ::unlinkat(Fd(m_parent), m_rootName.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace Velmora::Platform
