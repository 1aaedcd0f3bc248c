/*
 * Opens, creates, inspects and removes files by path on Linux, trusting the inode found at a name
 * rather than the name itself. A caller keeps the identity it got from creating or looking at a
 * file and hands it back to reopen or unlink that same file. Both reopening calls share one
 * helper, which opens first and then checks the descriptor, so the file checked is the file
 * returned. Creating and looking throw on failure; the other calls report it through an unopened
 * handle, false or -1.
 */
#include "platform/SecureFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/Descriptor_linux.h"

namespace Velmora::Platform {
namespace {

// Reads errno at the throw, so a caller that cleans up first has to put the saved value back.
[[noreturn]] void Throw(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

FileHandle OpenNew(const std::string& path) {
    FileHandle file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.IsOpen()) Throw("cannot create " + path);
    return file;
}

FileHandle OpenOwn(const std::string& path, const FileIdentity& identity, bool forWriting, std::int64_t& size) {
    // O_NONBLOCK: a FIFO planted at the name must not hold the open; it is refused below anyway.
    const int fd = ::open(path.c_str(), (forWriting ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // errno is still the one from open, such as ELOOP when the name is a link.
    if (fd < 0) return FileHandle();
    struct statx info {};
    int error = 0;
    // The empty path with AT_EMPTY_PATH asks about the descriptor, so renaming the path meanwhile
    // cannot swap the file being checked.
    if (!Statx(fd, "", AT_EMPTY_PATH, info)) {
        error = errno;
    } else if (!S_ISREG(info.stx_mode) || info.stx_uid != ::geteuid() || info.stx_nlink != 1 ||
               IdentityOf(info) != identity) {
        error = EPERM;
    } else {
        // Back to blocking I/O; nobody else may read or change a file written here.
        const int flags = ::fcntl(fd, F_GETFL);
        // Runs only after the checks passed, so a refused file keeps its mode.
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (forWriting && ::fchmod(fd, 0600) != 0)) {
            error = errno;
        }
    }
    if (error != 0) {
        ::close(fd);
        // Set after close, which may overwrite errno.
        errno = error;
        return FileHandle();
    }
    size = static_cast<std::int64_t>(info.stx_size);
    return FileHandle(fd);
}

}  // namespace

std::optional<FileStatus> LookAt(const std::string& path) {
    struct statx info {};
    if (!Statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, info)) {
        // ENOTDIR counts as missing too: for "a/b" it means that "a" is not a folder.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        Throw("cannot look at " + path);
    }
    FileStatus status;
    status.identity = IdentityOf(info);
    status.size = static_cast<std::int64_t>(info.stx_size);
    status.regular = S_ISREG(info.stx_mode);
    status.ownedByUser = info.stx_uid == ::geteuid();
    status.links = static_cast<std::uint64_t>(info.stx_nlink);
    return status;
}

FileHandle OpenOwnFile(const std::string& path, const FileIdentity& identity, std::int64_t& size) {
    return OpenOwn(path, identity, true, size);
}

FileHandle OpenOwnFileForReading(const std::string& path, const FileIdentity& identity, std::int64_t& size) {
    return OpenOwn(path, identity, false, size);
}

FileHandle CreateNewFile(const std::string& path, FileIdentity& identity) {
    FileHandle file = OpenNew(path);
    struct statx info {};
    if (!Statx(static_cast<int>(file.NativeHandle()), "", AT_EMPTY_PATH, info)) {
        const int error = errno;
        file.Close();
        ::unlink(path.c_str());
        errno = error;
        Throw("cannot read the status of " + path);
    }
    identity = IdentityOf(info);
    return file;
}

bool UnlinkIfIdentity(const std::string& path, const FileIdentity& identity) {
    struct statx info {};
    // A missing name is success, so repeating the call after a removal still returns true.
    if (!Statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, info)) return errno == ENOENT || errno == ENOTDIR;
    if (IdentityOf(info) != identity) return false;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::int64_t RegularFileSize(const std::string& path) {
    struct stat info {};
    // Any lstat failure gives -1 as well, while an empty file gives 0.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<std::int64_t>(info.st_size);
}

bool NamesSameFile(const std::string& path, const FileHandle& file) {
    struct stat byName {}, byFd {};
    // lstat reports a link's own inode, so a link pointing to the open file does not match.
    if (::lstat(path.c_str(), &byName) != 0 || ::fstat(static_cast<int>(file.NativeHandle()), &byFd) != 0) return false;
    return byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino;
}

bool UnlinkIfSameFile(const std::string& path, const FileHandle& file) {
    // Unlike UnlinkIfIdentity, a name already gone yields false here.
    return NamesSameFile(path, file) && ::unlink(path.c_str()) == 0;
}

}  // namespace Velmora::Platform
