/*
 * Opens, copies, renames and replaces files through Linux system calls, reporting failure as a
 * false or unopened result with an optional text. CopyContents and RenameNoReplace each start with
 * a call that does the whole job in the kernel, and step down to other means when the kernel or
 * the file system declines it. ReplaceFile builds the new content under a temporary name beside
 * the target, so that one rename can swap it in. No state is kept between calls.
 */
#include "platform/FileAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "platform/Descriptor_linux.h"

namespace Velmora::Platform {
namespace {

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

// The result is later joined with "/" and a file name: "a.txt" gives ".", "/a.txt" gives "/" and
// "dir/a.txt" gives "dir". Without the case for position 0, a file in the root would yield an
// empty folder.
std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

FileHandle OpenRegularFile(const std::string& path, std::int64_t& size, std::string* error) {
    FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.IsOpen()) {
        SetError(error, path + ": " + std::strerror(errno));
        return file;
    }
    const int fd = static_cast<int>(file.NativeHandle());
    struct stat info {};
    // Asked of the open descriptor, not of the path, so the file tested is the file returned. On
    // refusal `file` closes the descriptor as it goes out of scope.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        SetError(error, path + " is not a regular file");
        return FileHandle();
    }
    // O_NONBLOCK only kept a planted FIFO from blocking the open; reads of a file never block.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    size = static_cast<std::int64_t>(info.st_size);
    return file;
}

bool CopyContents(const FileHandle& from, const FileHandle& to, std::int64_t size, std::string* error) {
    loff_t in = 0;
    loff_t out = 0;
    while (in < size) {
        // The kernel advances `in` and `out` by what it copied and leaves the descriptors' own
        // positions alone, so after a short copy the loop just asks for the rest.
        const ssize_t n = ::copy_file_range(static_cast<int>(from.NativeHandle()), &in,
                                            static_cast<int>(to.NativeHandle()), &out,
                                            static_cast<std::size_t>(size - in), 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        // The kernel cannot copy between these two files, which says nothing against their data.
        // The break keeps `in` and `out`, and the buffer loop resumes from there.
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
        SetError(error, n == 0 ? std::string("the file ends early") : std::string("cannot copy: ") + std::strerror(errno));
        return false;
    }
    // Where the kernel cannot copy between these files, through a buffer.
    std::vector<char> buffer(in < size ? 1 << 20 : 0);
    while (in < size) {
        const std::int64_t n = from.ReadAt(static_cast<std::uint64_t>(in), buffer.data(),
                                           static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), size - in)));
        if (n <= 0) {
            SetError(error, n == 0 ? std::string("the file ends early") : std::string("cannot read: ") + std::strerror(errno));
            return false;
        }
        if (!to.WriteAt(static_cast<std::uint64_t>(out), buffer.data(), static_cast<std::size_t>(n))) {
            SetError(error, std::string("cannot write: ") + std::strerror(errno));
            return false;
        }
        out += n;
        in += n;
    }
    return true;
}

bool RenameNoReplace(const std::string& from, const std::string& to, std::string* error) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int failure = errno;
    // The flag or the call itself is not supported here. Any other failure, EEXIST included, is
    // final and goes straight to the report.
    if (failure == EINVAL || failure == ENOSYS) {
        // A file system without the flag: a second link fails just as well on a taken name.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return true;
        }
        failure = errno;
        if (failure != EEXIST) {
            // No hard links either (a FAT drive): look, then rename.
            struct stat info {};
            // lstat looks at a link itself, so even a dangling link at `to` counts as a taken
            // name.
            if (::lstat(to.c_str(), &info) == 0) {
                failure = EEXIST;
            } else if (::rename(from.c_str(), to.c_str()) == 0) {
                return true;
            } else {
                failure = errno;
            }
        }
    }
    SetError(error, "cannot rename " + from + " to " + to + ": " + std::strerror(failure));
    // Building the message may change errno, and the caller tells a taken name by EEXIST, so the
    // code is set again last.
    errno = failure;
    return false;
}

bool RenameOpenFileNoReplace(const FileHandle&, const std::string& from, const std::string& to, std::string* error) {
    return RenameNoReplace(from, to, error);
}

bool ReplaceFile(const std::string& path, const std::string& contents, std::string* error) {
    const std::string folder = FolderOf(path);
    const std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::random_device random;
    // Only a taken temporary name leads to another attempt; every other failure returns at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = folder + "/." + name + "." + std::to_string(random()) + ".tmp";
        // O_EXCL makes the open fail on an existing name, so the data cannot land in a file or
        // link that was already there.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            SetError(error, "cannot open file " + temporary + ": " + std::strerror(errno));
            return false;
        }
        const bool written = WriteAll(fd, contents.data(), contents.size());
        // Kept because the close that follows may overwrite errno.
        const int writeErrno = errno;
        // A file system may report a failed write only at close, so this result counts as much as
        // the write's.
        const bool closed = ::close(fd) == 0;
        if (!written || !closed) {
            ::unlink(temporary.c_str());
            SetError(error, "cannot write " + temporary + ": " + std::strerror(written ? errno : writeErrno));
            return false;
        }
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            // Saved before the unlink, which may set errno itself.
            const int renameErrno = errno;
            ::unlink(temporary.c_str());
            SetError(error, "cannot replace " + path + ": " + std::strerror(renameErrno));
            return false;
        }
        return true;
    }
    SetError(error, "cannot find a free temporary name in " + folder);
    return false;
}

}  // namespace Velmora::Platform
