#pragma once
// Opening a download file without ever following a planted link: the name is opened with
// O_NOFOLLOW|O_CLOEXEC, an existing file is only kept when it is a regular file of ours with one
// link (else the name is unlinked and a new file made with O_EXCL, mode 0600), and the checked
// inode is later reopened read-only through its descriptor, never through the path. Thread-safe
// (no shared state); every call does file I/O and blocks. Failures throw std::system_error.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Velmora::Platform {

struct DownloadFile {
    int fd = -1;            // read-write, close-on-exec; owned by the caller
    std::int64_t size = 0;  // size of the file as opened (0 for a new one)
    bool reused = false;    // an existing partial file was kept
    // Why an existing entry was not kept (empty when none was found or it was kept).
    std::string replacedBecause;
};

// Opens `path` for a download. With `keepExisting`, an existing regular file owned by this
// process's user with a link count of 1 is opened as it stands (its mode tightened to 0600);
// anything else at the name (a symbolic or hard link, another user's file, a folder entry that is
// not a regular file) has its name unlinked (the target is never opened for writing) and a new
// empty file is created. Without `keepExisting` an existing name is unlinked the same way.
DownloadFile OpenDownloadFile(const std::string& path, bool keepExisting);

// Size of a regular file at `path` seen without following a link; -1 when the name is missing
// or is not a regular file.
std::int64_t RegularFileSize(const std::string& path);

// A new read-only, close-on-exec descriptor of the inode behind `fd` (no lookup of any path).
int ReopenReadOnly(int fd);

// Cuts the file behind `fd` to no bytes.
void TruncateToEmpty(int fd);

// Size of the inode behind `fd`.
std::int64_t DescriptorSize(int fd);

// True when `path` (not followed if a link) names the inode behind `fd`.
bool NamesSameFile(const std::string& path, int fd);

// Unlinks `path` when it still names the inode behind `fd`; false when it names something else
// (left alone) or the unlink failed.
bool UnlinkIfSameFile(const std::string& path, int fd);

// Closes `fd`, ignoring errors (nothing more can be done with them).
void CloseDescriptor(int fd);

}  // namespace Velmora::Platform
