#pragma once
// Linux sources only: what several file services do with raw descriptors. A FileIdentity comes
// from statx, the one way they all tell files apart.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "platform/FileHandle.h"

namespace Velmora::Platform {

inline bool Statx(int folder, const char* path, int flags, struct statx& info) {
    return ::statx(folder, path, flags, STATX_BASIC_STATS | STATX_BTIME, &info) == 0;
}

inline FileIdentity IdentityOf(const struct statx& info) {
    FileIdentity identity;
    identity.device = (static_cast<std::uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
    identity.inode = info.stx_ino;
    if ((info.stx_mask & STATX_BTIME) != 0) {
        identity.birth = static_cast<std::uint64_t>(info.stx_btime.tv_sec) * 1000000000u + info.stx_btime.tv_nsec;
    }
    return identity;
}

// Writes all `size` bytes at the descriptor's own position (retrying short writes and
// interrupts). False on a write error, with errno telling which.
inline bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace Velmora::Platform
