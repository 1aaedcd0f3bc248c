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

int OpenNew(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) Throw("cannot create " + path);
    return fd;
}

void UnlinkName(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) Throw("cannot remove " + path);
}

}  // namespace

DownloadFile OpenDownloadFile(const std::string& path, bool keepExisting) {
    DownloadFile result;
    // O_NONBLOCK: a FIFO planted at the name must not hold the open; it is refused below anyway.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) {
            result.replacedBecause = "a symbolic link";
            UnlinkName(path);
        } else if (errno != ENOENT) {
            // Something we may not open for writing (another user's file, a running program):
            // only its name goes; a folder refuses the unlink and ends the download.
            result.replacedBecause = std::string("not writable (") + std::strerror(errno) + ")";
            UnlinkName(path);
        }
        result.fd = OpenNew(path);
        return result;
    }

    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        Throw("cannot read the status of " + path);
    }
    if (!S_ISREG(info.st_mode)) {
        result.replacedBecause = "not a regular file";
    } else if (info.st_uid != ::geteuid()) {
        result.replacedBecause = "owned by another user";
    } else if (info.st_nlink != 1) {
        result.replacedBecause = "a file with " + std::to_string(info.st_nlink) + " links";
    } else if (!keepExisting) {
        result.replacedBecause = "an earlier download";
    }
    if (!result.replacedBecause.empty()) {
        ::close(fd);
        UnlinkName(path);
        result.fd = OpenNew(path);
        return result;
    }

    // Regular file of ours: back to blocking writes, and nobody else may read or change it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || ::fchmod(fd, 0600) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        Throw("cannot prepare " + path);
    }
    result.fd = fd;
    result.size = static_cast<std::int64_t>(info.st_size);
    result.reused = true;
    return result;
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
