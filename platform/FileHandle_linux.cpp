/*
 * Implements FileHandle on a Linux descriptor. Reads and writes pass their own offsets to the
 * kernel and report failure through the result and errno, while the status, truncating and
 * reopening calls throw a system_error built from errno. Close is the one place that gives the
 * descriptor back, and the destructor and move assignment go through it.
 */
#include "platform/FileHandle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/Descriptor_linux.h"

namespace Velmora::Platform {
namespace {

int Fd(FileHandle::Native native) { return static_cast<int>(native); }

// Reads errno when it runs, so nothing that could change errno may come between the failed call
// and this one.
[[noreturn]] void Throw(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

std::string Named(FileHandle::Native native) { return "descriptor " + std::to_string(native); }

}  // namespace

void FileHandle::Close() {
    if (m_native != kInvalid) ::close(Fd(m_native));
    // Makes a second Close, such as the destructor's after an explicit one, do nothing; the number
    // may by then belong to another file.
    m_native = kInvalid;
}

std::int64_t FileHandle::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        // If 10 bytes are wanted and 6 arrive, the next round asks for 4 at offset + 6.
        const ssize_t n = ::pread(Fd(m_native), buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

bool FileHandle::WriteAt(std::uint64_t offset, const char* data, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(Fd(m_native), data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno, and retrying it could loop for ever, so it
            // is reported as a full disk.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t FileHandle::Size() const {
    struct stat info {};
    if (::fstat(Fd(m_native), &info) != 0) Throw("cannot read the size of " + Named(m_native));
    return static_cast<std::int64_t>(info.st_size);
}

FileIdentity FileHandle::Identity() const {
    struct statx info {};
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so no name is involved.
    if (!Statx(Fd(m_native), "", AT_EMPTY_PATH, info)) Throw("cannot read the status of " + Named(m_native));
    return IdentityOf(info);
}

void FileHandle::TruncateToEmpty() const {
    if (::ftruncate(Fd(m_native), 0) != 0) Throw("cannot empty " + Named(m_native));
}

FileHandle FileHandle::ReopenReadOnly() const {
    // The descriptor's own entry in /proc opens the same inode whatever its name has become.
    const std::string self = "/proc/self/fd/" + std::to_string(m_native);
    FileHandle readOnly(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (!readOnly.IsOpen()) Throw("cannot reopen " + Named(m_native));
    struct stat a {}, b {};
    // Device and inode together must match; otherwise the throw below also closes the new
    // descriptor through `readOnly`.
    if (::fstat(Fd(m_native), &a) != 0 || ::fstat(Fd(readOnly.m_native), &b) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino) {
        errno = EXDEV;
        Throw(Named(m_native) + " reopened another file");
    }
    return readOnly;
}

}  // namespace Velmora::Platform
