#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/PrivateFile.h"

namespace Velmora::Platform {
namespace {

// How often a busy lock is tried again while waiting.
constexpr std::chrono::milliseconds kRetryInterval(100);

void SetReason(std::string* reason, const std::string& text) {
    if (reason != nullptr) *reason = text;
}

std::string ErrnoText(const std::string& path) {
    return path + ": " + std::strerror(errno);
}

bool PlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The level `name` below the open folder `parent`, made owner-only when missing; -1 unless it is
// a folder of this user's that no one else may write (a link there is refused, not followed).
int OpenOwnedLevel(int parent, const std::string& name, const std::string& path, std::string* reason) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        SetReason(reason, ErrnoText(path));
        return -1;
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetReason(reason, errno == ENOTDIR || errno == ELOOP ? path + " is not a folder" : ErrnoText(path));
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        SetReason(reason, path + " is not this user's private folder");
        ::close(fd);
        return -1;
    }
    return fd;
}

// The lock file's descriptor (read-only, close-on-exec), made mode 0600 when missing; -1 unless it
// is a regular file of this user's.
int OpenLockFile(const std::string& root, const std::vector<std::string>& ownedLevels, const std::string& name,
                 std::string& path, std::string* reason) {
    if (!PlainName(name)) {
        SetReason(reason, "not a plain file name: " + name);
        return -1;
    }
    if (!MakeOwnFolder(root, 0, reason)) return -1;
    int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        SetReason(reason, ErrnoText(root));
        return -1;
    }
    path = root;
    for (const std::string& level : ownedLevels) {
        path += "/" + level;
        int next = -1;
        if (PlainName(level)) {
            next = OpenOwnedLevel(folder, level, path, reason);
        } else {
            SetReason(reason, "not a plain folder name: " + level);
        }
        ::close(folder);
        if (next < 0) return -1;
        folder = next;
    }
    path += "/" + name;
    // O_NONBLOCK: a FIFO planted at the name must not hold the updater up at the open.
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    const int openError = errno;
    ::close(folder);
    if (fd < 0) {
        errno = openError;
        SetReason(reason, errno == ELOOP ? path + " is a link" : ErrnoText(path));
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        SetReason(reason, path + " is not this user's regular file");
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
    // Closing the only descriptor of the open file lets the lock go.
    if (m_native != -1) ::close(static_cast<int>(m_native));
    m_native = -1;
}

InstanceLock::Result InstanceLock::Acquire(const std::string& root, const std::vector<std::string>& ownedLevels,
                                           const std::string& name, std::chrono::milliseconds wait,
                                           std::string* reason) {
    if (m_native != -1) return Result::Acquired;
    std::string path;
    const int fd = OpenLockFile(root, ownedLevels, name, path, reason);
    if (fd < 0) return Result::Failed;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_native = fd;
            return Result::Acquired;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            SetReason(reason, ErrnoText(path));
            ::close(fd);
            return Result::Failed;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetryInterval, deadline - now));
    }
    ::close(fd);
    SetReason(reason, "another process holds the lock on " + path);
    return Result::Busy;
}

}  // namespace Velmora::Platform
