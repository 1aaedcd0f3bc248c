#pragma once
// The download file in a folder that other programs can change (the Downloads folder), handled so
// that no planted link is ever followed and no file the updater did not make is ever written:
// names are looked at and opened without following a link (O_NOFOLLOW; on Windows
// FILE_FLAG_OPEN_REPARSE_POINT and a check of the attributes), never inherited by children, an
// existing file is only opened for writing when it is the very file (device and inode; volume
// serial number and file index) the caller made, a regular file of this user with one link, and a
// new one is made exclusively (O_EXCL, mode 0600; CREATE_NEW) and never over an existing entry.
// The checked file is later reopened read-only through its handle, never through the path. On
// Windows no other program may write a file while a handle of ours is open. Thread-safe (no shared state); every call does file I/O and blocks. Failures throw
// std::system_error unless said otherwise.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/FileHandle.h"

namespace Velmora::Platform {

// A name as it is, a link not followed.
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
// regular file of this user with one link; its mode is tightened to 0600 (Linux) and its size stored in
// `size`. Not open (errno set) when the name holds anything else or is missing.
FileHandle OpenOwnFile(const std::string& path, const FileIdentity& identity, std::int64_t& size);
// The same file, by the same rules, opened read-only (close-on-exec) with its mode left as it is.
FileHandle OpenOwnFileForReading(const std::string& path, const FileIdentity& identity, std::int64_t& size);

// Makes a new empty file at `path` (read-write, mode 0600 on Linux), never over an existing entry
// (EEXIST). Returns it open and stores its identity.
FileHandle CreateNewFile(const std::string& path, FileIdentity& identity);

// Unlinks `path` when it still names the file `identity`; true when it did or the name is
// missing, false when it names something else (left alone) or the unlink failed.
bool UnlinkIfIdentity(const std::string& path, const FileIdentity& identity);

// Size of a regular file at `path` seen without following a link; -1 when the name is missing
// or is not a regular file.
std::int64_t RegularFileSize(const std::string& path);

// True when `path` (not followed if a link) names the open `file`.
bool NamesSameFile(const std::string& path, const FileHandle& file);

// Unlinks `path` when it still names the open `file`; false when it names something else (left
// alone) or the unlink failed.
bool UnlinkIfSameFile(const std::string& path, const FileHandle& file);

}  // namespace Velmora::Platform
