#include "platform/SecureFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace Velmora::Platform {
namespace {

[[noreturn]] void Throw(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

bool Statx(int folder, const char* path, int flags, struct statx& info) {
    return ::statx(folder, path, flags, STATX_BASIC_STATS | STATX_BTIME, &info) == 0;
}

FileIdentity IdentityOf(const struct statx& info) {
    FileIdentity identity;
    identity.device = (static_cast<std::uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
    identity.inode = info.stx_ino;
    if ((info.stx_mask & STATX_BTIME) != 0) {
        identity.birth = static_cast<std::uint64_t>(info.stx_btime.tv_sec) * 1000000000u + info.stx_btime.tv_nsec;
    }
    return identity;
}

int OpenNew(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) Throw("cannot create " + path);
    return fd;
}

int OpenOwn(const std::string& path, const FileIdentity& identity, bool forWriting, std::int64_t& size) {
    // O_NONBLOCK: a FIFO planted at the name must not hold the open; it is refused below anyway.
    const int fd = ::open(path.c_str(), (forWriting ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct statx info {};
    int error = 0;
    if (!Statx(fd, "", AT_EMPTY_PATH, info)) {
        error = errno;
    } else if (!S_ISREG(info.stx_mode) || info.stx_uid != ::geteuid() || info.stx_nlink != 1 ||
               IdentityOf(info) != identity) {
        error = EPERM;
    } else {
        // Back to blocking I/O; nobody else may read or change a file written here.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (forWriting && ::fchmod(fd, 0600) != 0)) {
            error = errno;
        }
    }
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    size = static_cast<std::int64_t>(info.stx_size);
    return fd;
}

}  // namespace

std::optional<FileStatus> LookAt(const std::string& path) {
    struct statx info {};
    if (!Statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, info)) {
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

int OpenOwnFile(const std::string& path, const FileIdentity& identity, std::int64_t& size) {
    return OpenOwn(path, identity, true, size);
}

int OpenOwnFileForReading(const std::string& path, const FileIdentity& identity, std::int64_t& size) {
    return OpenOwn(path, identity, false, size);
}

int CreateNewFile(const std::string& path, FileIdentity& identity) {
    const int fd = OpenNew(path);
    struct statx info {};
    if (!Statx(fd, "", AT_EMPTY_PATH, info)) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        errno = error;
        Throw("cannot read the status of " + path);
    }
    identity = IdentityOf(info);
    return fd;
}

bool UnlinkIfIdentity(const std::string& path, const FileIdentity& identity) {
    struct statx info {};
    if (!Statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, info)) return errno == ENOENT || errno == ENOTDIR;
    if (IdentityOf(info) != identity) return false;
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::int64_t RegularFileSize(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<std::int64_t>(info.st_size);
}

int ReopenReadOnly(int fd) {
    // The descriptor's own entry in /proc opens the same inode whatever its name has become.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int readOnly = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (readOnly < 0) Throw("cannot reopen descriptor " + std::to_string(fd));
    struct stat a {}, b {};
    if (::fstat(fd, &a) != 0 || ::fstat(readOnly, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino) {
        ::close(readOnly);
        errno = EXDEV;
        Throw("descriptor " + std::to_string(fd) + " reopened another file");
    }
    return readOnly;
}

void TruncateToEmpty(int fd) {
    if (::ftruncate(fd, 0) != 0) Throw("cannot empty descriptor " + std::to_string(fd));
}

std::int64_t DescriptorSize(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) Throw("cannot read the size of descriptor " + std::to_string(fd));
    return static_cast<std::int64_t>(info.st_size);
}

FileIdentity DescriptorIdentity(int fd) {
    struct statx info {};
    if (!Statx(fd, "", AT_EMPTY_PATH, info)) Throw("cannot read the status of descriptor " + std::to_string(fd));
    return IdentityOf(info);
}

bool NamesSameFile(const std::string& path, int fd) {
    struct stat byName {}, byFd {};
    if (::lstat(path.c_str(), &byName) != 0 || ::fstat(fd, &byFd) != 0) return false;
    return byName.st_dev == byFd.st_dev && byName.st_ino == byFd.st_ino;
}

bool UnlinkIfSameFile(const std::string& path, int fd) {
    return NamesSameFile(path, fd) && ::unlink(path.c_str()) == 0;
}

void CloseDescriptor(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace Velmora::Platform
