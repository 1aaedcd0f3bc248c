/*
 * Carries bytes in two steps, socket to pipe and pipe to file, with Move draining the pipe before
 * it returns success. That emptiness is what the next Move relies on: bytes left behind would land
 * at its offset. A failed write therefore replaces the pipe, and a file that refuses splice gets
 * the pipe's content through an ordinary buffer.
 */
#include "platform/SocketSplice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace Velmora::Platform {
namespace {

// A larger pipe takes a large transfer in fewer calls; the system's default (64 KiB) still works.
constexpr int kPipeSize = 1 << 20;

}  // namespace

SocketSplice::SocketSplice() { m_usable = OpenPipe(kPipeSize); }

SocketSplice::~SocketSplice() { ClosePipe(); }

void SocketSplice::ClosePipe() {
    if (m_read >= 0) ::close(m_read);
    if (m_write >= 0) ::close(m_write);
    m_read = m_write = -1;
}

bool SocketSplice::OpenPipe(int size) {
    ClosePipe();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    m_read = ends[0];
    m_write = ends[1];
    // The kernel may round the size up or refuse it; on refusal the pipe keeps its default size,
    // which is then asked for.
    const int set = ::fcntl(m_write, F_SETPIPE_SZ, size);
    const int actual = set > 0 ? set : ::fcntl(m_write, F_GETPIPE_SZ);
    m_capacity = actual > 0 ? static_cast<std::size_t>(actual) : 0;
    return m_capacity > 0;
}

SocketSplice::Result SocketSplice::Move(SocketHandle socket, const FileHandle& file, std::int64_t offset,
                                        std::size_t count) {
    const int socketFd = static_cast<int>(socket);
    const int fileFd = static_cast<int>(file.NativeHandle());
    Result result;
    if (!m_usable || count == 0) return result;
    ssize_t taken = 0;
    do {
        taken = ::splice(socketFd, nullptr, m_write, nullptr, std::min(count, m_capacity), SPLICE_F_MOVE);
    } while (taken < 0 && errno == EINTR);
    if (taken <= 0) {
        result.socketError = taken < 0 ? errno : 0;
        return result;
    }
    auto left = static_cast<std::size_t>(taken);
    // splice advances `at` itself and leaves the file's own position alone.
    loff_t at = offset;
    while (left > 0) {
        const ssize_t n = ::splice(m_read, nullptr, fileFd, &at, left, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR) continue;
        // Only a refusal of the very first splice counts as "cannot": with nothing moved, the pipe
        // still holds all of `taken` and `offset` is still right for it.
        if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) && result.moved == 0 &&
            left == static_cast<std::size_t>(taken)) {
            // This file cannot take bytes from a pipe: they are written the ordinary way, and so
            // is everything after them.
            m_usable = false;
            result.fileError = WriteFromPipe(file, offset, left);
            if (result.fileError == 0) result.moved = left;
            return result;
        }
        // Zero bytes written would repeat forever, so it is reported as a full disk.
        if (n <= 0) {
            result.fileError = n < 0 ? errno : ENOSPC;
            Reset();
            return result;
        }
        left -= static_cast<std::size_t>(n);
        result.moved += static_cast<std::size_t>(n);
    }
    return result;
}

int SocketSplice::WriteFromPipe(const FileHandle& file, std::int64_t offset, std::size_t count) {
    constexpr std::size_t kBuffer = 64 * 1024;
    const std::unique_ptr<char[]> buffer(new char[kBuffer]);
    while (count > 0) {
        const ssize_t got = ::read(m_read, buffer.get(), std::min(kBuffer, count));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got < 0 ? errno : EIO;
        if (!file.WriteAt(static_cast<std::uint64_t>(offset), buffer.get(), static_cast<std::size_t>(got))) {
            // Saved first, since the close and pipe calls in Reset may overwrite errno.
            const int error = errno;
            Reset();
            return error;
        }
        offset += got;
        count -= static_cast<std::size_t>(got);
    }
    return 0;
}

// A new pipe of the same size is the quickest way to drop the old content. m_usable is never set
// back to true here.
void SocketSplice::Reset() {
    if (!OpenPipe(static_cast<int>(m_capacity))) m_usable = false;
}

}  // namespace Velmora::Platform
