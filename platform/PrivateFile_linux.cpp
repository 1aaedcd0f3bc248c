#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "platform/FileAccess.h"

namespace Velmora::Platform {
namespace {

void SetReason(std::string* reason, const std::string& text) {
    if (reason != nullptr) *reason = text;
}

std::string ErrnoText(const std::string& path) {
    return path + ": " + std::strerror(errno);
}

}  // namespace

PrivateFileRead ReadPrivateFile(const std::string& path, std::size_t maxBytes, std::string& contents,
                                std::string* reason) {
    contents.clear();
    // O_NONBLOCK: a FIFO planted at the name must not hold the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return PrivateFileRead::Missing;
        SetReason(reason, errno == ELOOP ? path + " is a symbolic link" : ErrnoText(path));
        return PrivateFileRead::Refused;
    }
    struct stat info {};
    std::string refusal;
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
        std::vector<char> buffer(static_cast<std::size_t>(info.st_size) + 1);
        const std::int64_t read = ReadAt(fd, 0, buffer.data(), buffer.size());
        if (read < 0) {
            refusal = ErrnoText(path);
        } else if (static_cast<std::size_t>(read) > maxBytes) {
            refusal = path + " is longer than " + std::to_string(maxBytes) + " bytes";
        } else {
            contents.assign(buffer.data(), static_cast<std::size_t>(read));
        }
    }
    ::close(fd);
    if (refusal.empty()) return PrivateFileRead::Read;
    contents.clear();
    SetReason(reason, refusal);
    return PrivateFileRead::Refused;
}

PrivateFileCreate CreatePrivateFile(const std::string& path, const std::string& contents, std::string* reason) {
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = folder + "/." + name + "." + std::to_string(random()) + ".new";
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            SetReason(reason, ErrnoText(temporary));
            return PrivateFileCreate::Failed;
        }
        const bool written = WriteAll(fd, contents.data(), contents.size());
        const int writeErrno = errno;
        if (::close(fd) != 0 || !written) {
            errno = written ? errno : writeErrno;
            SetReason(reason, ErrnoText(temporary));
            ::unlink(temporary.c_str());
            return PrivateFileCreate::Failed;
        }
        // Never replaces: a name that is taken, by anything (a link too), stays as it is.
        if (RenameNoReplace(temporary, path)) return PrivateFileCreate::Created;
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

bool MakePrivateFolder(const std::string& path, std::string* reason) {
    if (path.empty()) {
        SetReason(reason, "no folder named");
        return false;
    }
    // Each missing level from the top down; an existing one (or one made meanwhile by another
    // process) is taken as it is.
    std::size_t end = path.find('/', 1);
    for (;;) {
        const std::string level = path.substr(0, end);
        if (!level.empty() && ::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
            SetReason(reason, ErrnoText(level));
            return false;
        }
        if (end == std::string::npos) break;
        end = path.find('/', end + 1);
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        SetReason(reason, path + " is not a folder");
        return false;
    }
    return true;
}

}  // namespace Velmora::Platform
