#pragma once
// The download file in a folder that other programs can change (the Downloads folder), handled so
// that no planted link is ever followed and no file the updater did not make is ever written:
// names are looked at and opened with O_NOFOLLOW|O_CLOEXEC, an existing file is only opened for
// writing when it is the very inode (device and inode) the caller made, a regular file of this
// user with one link, and a new one is made with O_EXCL (mode 0600) and never over an existing
// entry. The checked inode is later reopened read-only through its descriptor, never through
// the path. Thread-safe (no shared state); every call does file I/O and blocks. Failures throw
// std::system_error unless said otherwise.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Velmora::Platform {

// Which file a name holds: its device and inode, and its birth time where the file system keeps
// one (so that a file made later under a reused inode number is another file).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t birth = 0;  // nanoseconds since the epoch; 0 when the file system keeps none

    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && birth == other.birth;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// A name as lstat sees it (a link is not followed).
struct FileStatus {
    FileIdentity identity;
    std::int64_t size = 0;
    bool regular = false;      // a regular file (not a link, folder, FIFO, ...)
    bool ownedByUser = false;  // owned by this process's user
    std::uint64_t links = 0;
};

// The status of `path`; nothing when the name (or a folder on its way) is missing. Throws for
// any other failure to look.
std::optional<FileStatus> LookAt(const std::string& path);

// Opens the file at `path` for reading and writing only when it is the file `identity`, a
// regular file of this user with one link; its mode is tightened to 0600 and its size stored in
// `size`. -1 (errno set) when the name holds anything else or is missing.
int OpenOwnFile(const std::string& path, const FileIdentity& identity, std::int64_t& size);
// The same file, by the same rules, opened read-only (close-on-exec) with its mode left as it is.
int OpenOwnFileForReading(const std::string& path, const FileIdentity& identity, std::int64_t& size);

// Makes a new empty file at `path` (read-write, mode 0600), never over an existing entry
// (EEXIST). Returns its descriptor and stores its identity.
int CreateNewFile(const std::string& path, FileIdentity& identity);

// Unlinks `path` when it still names the file `identity`; true when it did or the name is
// missing, false when it names something else (left alone) or the unlink failed.
bool UnlinkIfIdentity(const std::string& path, const FileIdentity& identity);

// Size of a regular file at `path` seen without following a link; -1 when the name is missing
// or is not a regular file.
std::int64_t RegularFileSize(const std::string& path);

// A new read-only, close-on-exec descriptor of the inode behind `fd` (no lookup of any path).
int ReopenReadOnly(int fd);

// Cuts the file behind `fd` to no bytes.
void TruncateToEmpty(int fd);

// Size of the inode behind `fd`.
std::int64_t DescriptorSize(int fd);

// Which file the inode behind `fd` is.
FileIdentity DescriptorIdentity(int fd);

// True when `path` (not followed if a link) names the inode behind `fd`.
bool NamesSameFile(const std::string& path, int fd);

// Unlinks `path` when it still names the inode behind `fd`; false when it names something else
// (left alone) or the unlink failed.
bool UnlinkIfSameFile(const std::string& path, int fd);

// Closes `fd`, ignoring errors (nothing more can be done with them).
void CloseDescriptor(int fd);

}  // namespace Velmora::Platform
