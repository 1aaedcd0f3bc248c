/*
 * Reads, creates and shelters small files by working on open descriptors instead of looking at a
 * name and using it later. Reading opens the file first and then judges what was opened; creating
 * writes a temporary file in the target's folder and renames it into place. Both folder functions
 * share one walk that holds each level open while it steps to the next, and differ only in whether
 * it may make or tighten levels. Failures travel through errno, which is saved wherever a clean-up
 * call could overwrite it.
 */
#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "platform/Descriptor_linux.h"
#include "platform/FileAccess.h"

namespace Velmora::Platform {
namespace {

void SetReason(std::string* reason, const std::string& text) {
    if (reason != nullptr) *reason = text;
}

// Must run before any other call that can change errno.
std::string ErrnoText(const std::string& path) {
    return path + ": " + std::strerror(errno);
}

}  // namespace

PrivateFileRead ReadPrivateFile(const std::string& path, std::size_t maxBytes, std::string& contents,
                                std::string* reason) {
    // Cleared first, so a caller that gets Missing or Refused never sees old text.
    contents.clear();
    // O_NONBLOCK: a FIFO planted at the name must not hold the open.
    const FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    const int fd = static_cast<int>(file.NativeHandle());
    if (fd < 0) {
        // A missing parent folder also gives ENOENT and so reads as Missing.
        if (errno == ENOENT) return PrivateFileRead::Missing;
        SetReason(reason, errno == ELOOP ? path + " is a symbolic link" : ErrnoText(path));
        return PrivateFileRead::Refused;
    }
    struct stat info {};
    std::string refusal;
    // Asks the descriptor, not the path: the answers stay about the file that is read below, even
    // if the name is given to another file meanwhile.
    if (::fstat(fd, &info) != 0) {
        refusal = ErrnoText(path);
    } else if (!S_ISREG(info.st_mode)) {
        refusal = path + " is not a regular file";
    } else if (info.st_uid != ::geteuid()) {
        refusal = path + " belongs to another user";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refusal = path + " may be written by other users";
    } else if (static_cast<std::size_t>(info.st_size) > maxBytes) {
        refusal = path + " is longer than " + std::to_string(maxBytes) + " bytes";
    }
    if (refusal.empty()) {
        // The spare byte reveals a file that grew past the limit after fstat: with maxBytes 100
        // and a size of 100, up to 101 bytes are read, and 101 is refused. It also keeps the
        // buffer from being empty for an empty file.
        std::vector<char> buffer(static_cast<std::size_t>(info.st_size) + 1);
        const std::int64_t read = file.ReadAt(0, buffer.data(), buffer.size());
        if (read < 0) {
            refusal = ErrnoText(path);
        } else if (static_cast<std::size_t>(read) > maxBytes) {
            refusal = path + " is longer than " + std::to_string(maxBytes) + " bytes";
        } else {
            contents.assign(buffer.data(), static_cast<std::size_t>(read));
        }
    }
    if (refusal.empty()) return PrivateFileRead::Read;
    contents.clear();
    SetReason(reason, refusal);
    return PrivateFileRead::Refused;
}

PrivateFileCreate CreatePrivateFile(const std::string& path, const std::string& contents, std::string* reason) {
    const auto slash = path.rfind('/');
    // "/a/b" gives folder "/a" and name "b", "/b" gives "/" and "b", and a bare "b" gives "." and
    // "b". The temporary file must share the target's folder because a rename cannot cross file
    // systems.
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device random;
    // Only a temporary name that is already taken leads to another try; every other outcome
    // returns from within the loop.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = folder + "/." + name + "." + std::to_string(random()) + ".new";
        // O_EXCL makes the open fail on an existing name, so nobody else's file is written to, and
        // 0600 applies from the moment the file exists.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            SetReason(reason, ErrnoText(temporary));
            return PrivateFileCreate::Failed;
        }
        const bool written = WriteAll(fd, contents.data(), contents.size());
        const int writeErrno = errno;
        // The close is checked before the rename because it can still report a failed write. It
        // runs first in the condition, so the descriptor is closed when writing failed too.
        if (::close(fd) != 0 || !written) {
            // The first failure is the one reported: the write's errno if writing failed, else the
            // one close has just set.
            errno = written ? errno : writeErrno;
            SetReason(reason, ErrnoText(temporary));
            ::unlink(temporary.c_str());
            return PrivateFileCreate::Failed;
        }
        // Never replaces: a name that is taken, by anything (a link too), stays as it is.
        if (RenameNoReplace(temporary, path)) return PrivateFileCreate::Created;
        // Saved because unlink may change errno, and Exists is told from Failed by it.
        const int renameErrno = errno;
        ::unlink(temporary.c_str());
        if (renameErrno == EEXIST) return PrivateFileCreate::Exists;
        errno = renameErrno;
        SetReason(reason, ErrnoText(path));
        return PrivateFileCreate::Failed;
    }
    SetReason(reason, "no free temporary name in " + folder);
    return PrivateFileCreate::Failed;
}

namespace {

// Splits at slashes and drops empty parts: "/a//b/" gives "a" and "b". The leading slash is lost
// here, so the caller has to look at the path itself for it. "." and ".." stay as levels.
std::vector<std::string> Levels(const std::string& path) {
    std::vector<std::string> levels;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        if (slash > start) levels.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return levels;
}

// Walks to the folder: the user's levels as the path names them (made, 0700, when missing and
// `make`), then each of the updater's relative to the one above, never through a link. The
// descriptor of the last level is closed again: what counts is that every level passed.
OwnFolderState WalkOwnFolder(const std::string& path, std::size_t ownLevels, bool make, std::string* reason) {
    const std::vector<std::string> levels = Levels(path);
    if (levels.empty()) {
        SetReason(reason, "no folder named");
        return OwnFolderState::Refused;
    }
    // Asking for more own levels than the path has makes all of them the updater's.
    const std::size_t own = std::min(ownLevels, levels.size());
    std::string top = path.front() == '/' ? "/" : "";
    // For "/home/u/x/y" with two own levels, top ends as "/home/u/" and the walk below handles "x"
    // and "y".
    for (std::size_t i = 0; i + own < levels.size(); ++i) {
        top += levels[i] + "/";
        // EEXIST is the normal case for levels already there; whether the result really is a
        // folder is settled by the open below.
        if (make && ::mkdir(top.c_str(), 0700) != 0 && errno != EEXIST) {
            SetReason(reason, ErrnoText(top));
            return OwnFolderState::Refused;
        }
    }
    // An empty top means a relative path whose levels are all the updater's, so the walk starts in
    // the current folder. Without O_NOFOLLOW, links among the user's levels are followed.
    int fd = ::open(top.empty() ? "." : top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const bool missing = errno == ENOENT;
        SetReason(reason, ErrnoText(top));
        return missing ? OwnFolderState::Missing : OwnFolderState::Refused;
    }
    std::string walked = top;
    for (std::size_t i = levels.size() - own; i < levels.size(); ++i) {
        const char* name = levels[i].c_str();
        // Kept for the reasons only; the opens go by descriptor and single name.
        walked += (walked.empty() || walked.back() == '/' ? "" : "/") + levels[i];
        int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && make) {
            // EEXIST is accepted because another process may have made the level since the open
            // failed. The second open refuses links as the first did, and the checks below apply
            // to whatever it finds.
            if (::mkdirat(fd, name, 0700) != 0 && errno != EEXIST) {
                SetReason(reason, ErrnoText(walked));
                ::close(fd);
                return OwnFolderState::Refused;
            }
            next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // Saved before close can change it; the parent is no longer needed once the next level has
        // been tried.
        const int openErrno = errno;
        ::close(fd);
        if (next < 0) {
            if (openErrno == ENOENT) {
                SetReason(reason, walked + " is missing");
                return OwnFolderState::Missing;
            }
            SetReason(reason, openErrno == ELOOP || openErrno == ENOTDIR ? walked + " is a link or not a folder"
                                                                         : walked + ": " + std::strerror(openErrno));
            return OwnFolderState::Refused;
        }
        // Owner and mode are read from the opened level. When making, a mode of 0775 is masked
        // with 0755 and becomes 0755, which passes; when only checking, the same folder is refused
        // and left as it is.
        struct stat info {};
        std::string refusal;
        if (::fstat(next, &info) != 0) {
            refusal = ErrnoText(walked);
        } else if (info.st_uid != ::geteuid()) {
            refusal = walked + " belongs to another user";
        } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
                   (!make || ::fchmod(next, static_cast<mode_t>(info.st_mode & 0755)) != 0)) {
            // Made writable for others before (an umask of 002): the user's own level is
            // tightened when written to, and not trusted until then.
            refusal = walked + " may be written by other users";
        }
        if (!refusal.empty()) {
            ::close(next);
            SetReason(reason, refusal);
            return OwnFolderState::Refused;
        }
        // The level just checked becomes the parent of the next, so one descriptor is open at the
        // start of each round and one is left to close after the last.
        fd = next;
    }
    ::close(fd);
    return OwnFolderState::Ready;
}

}  // namespace

// Passing false means no folder is made and no mode is changed.
OwnFolderState CheckOwnFolder(const std::string& path, std::size_t ownLevels, std::string* reason) {
    return WalkOwnFolder(path, ownLevels, false, reason);
}

// Missing and Refused both become false here; only the reason tells them apart.
bool MakeOwnFolder(const std::string& path, std::size_t ownLevels, std::string* reason) {
    return WalkOwnFolder(path, ownLevels, true, reason) == OwnFolderState::Ready;
}

}  // namespace Velmora::Platform
