#include "platform/ConfinedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>
#include <cerrno>
#include <cstring>
#include <random>

#include "platform/FileAccess.h"

namespace Velmora::Platform {
namespace {

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

std::string Joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count && i < parts.size(); ++i) text += (i == 0 ? "" : "/") + parts[i];
    return text;
}

const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

ConfinedFolder::NewFile::NewFile(int folderFd, int fd, std::string temporaryName, std::string name)
    : m_folderFd(folderFd), m_fd(fd), m_temporaryName(std::move(temporaryName)), m_name(std::move(name)) {}

ConfinedFolder::NewFile::~NewFile() {
    if (m_fd >= 0) {
        ::close(m_fd);
        ::unlinkat(m_folderFd, m_temporaryName.c_str(), 0);
    }
    ::close(m_folderFd);
}

bool ConfinedFolder::NewFile::Write(const char* data, std::size_t size) {
    return WriteAll(m_fd, data, size);
}

bool ConfinedFolder::NewFile::Commit(unsigned mode, std::string* error) {
    if (::fchmod(m_fd, static_cast<mode_t>(mode & 0777)) != 0 || ::close(m_fd) != 0) {
        SetError(error, m_name + ": " + std::strerror(errno));
        ::close(m_fd);
        m_fd = -1;
        ::unlinkat(m_folderFd, m_temporaryName.c_str(), 0);
        return false;
    }
    m_fd = -1;
    // rename replaces a link (or file) at the name itself; a folder there makes it fail.
    if (::renameat(m_folderFd, m_temporaryName.c_str(), m_folderFd, m_name.c_str()) != 0) {
        SetError(error, m_name + ": " + std::strerror(errno));
        ::unlinkat(m_folderFd, m_temporaryName.c_str(), 0);
        return false;
    }
    return true;
}

ConfinedFolder::ConfinedFolder(const std::string& root, std::string* error) {
    boost::system::error_code ec;
    boost::filesystem::create_directories(root, ec);
    // The root itself is the caller's choice and may be reached through a link; only what lies
    // below it is confined.
    m_rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_rootFd < 0) SetError(error, root + ": " + std::strerror(errno));
}

ConfinedFolder::~ConfinedFolder() {
    if (m_rootFd >= 0) ::close(m_rootFd);
}

int ConfinedFolder::OpenFolder(const std::vector<std::string>& parts, std::size_t count, bool create,
                               std::string* error) {
    int fd = ::fcntl(m_rootFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        SetError(error, std::strerror(errno));
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const char* part = parts[i].c_str();
        int next = ::openat(fd, part, kFolderFlags);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, part, 0755) != 0 && errno != EEXIST) {
                SetError(error, Joined(parts, i + 1) + ": " + std::strerror(errno));
                ::close(fd);
                return -1;
            }
            next = ::openat(fd, part, kFolderFlags);
        }
        if (next < 0) {
            const int reason = errno;
            SetError(error, Joined(parts, i + 1) +
                                (reason == ELOOP || reason == ENOTDIR ? ": not a folder (a link or a file)"
                                                                      : std::string(": ") + std::strerror(reason)));
            ::close(fd);
            return -1;
        }
        ::close(fd);
        fd = next;
    }
    return fd;
}

bool ConfinedFolder::MakeFolder(const std::vector<std::string>& parts, std::string* error) {
    const int fd = OpenFolder(parts, parts.size(), true, error);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

std::unique_ptr<ConfinedFolder::NewFile> ConfinedFolder::CreateFile(const std::vector<std::string>& parts,
                                                                    std::string* error) {
    if (parts.empty()) {
        SetError(error, "no file name");
        return nullptr;
    }
    const int folderFd = OpenFolder(parts, parts.size() - 1, true, error);
    if (folderFd < 0) return nullptr;
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temporary = "." + parts.back() + "." + std::to_string(random()) + ".part";
        if (temporary.size() > 255) temporary = "." + std::to_string(random()) + ".part";
        const int fd = ::openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return std::make_unique<NewFile>(folderFd, fd, temporary, parts.back());
        if (errno != EEXIST) {
            SetError(error, Joined(parts, parts.size()) + ": " + std::strerror(errno));
            break;
        }
    }
    if (error != nullptr && error->empty()) *error = Joined(parts, parts.size()) + ": no free temporary name";
    ::close(folderFd);
    return nullptr;
}

bool ConfinedFolder::SetMode(const std::vector<std::string>& parts, unsigned mode, std::string* error) {
    int fd = -1;
    if (parts.empty()) {
        fd = ::fcntl(m_rootFd, F_DUPFD_CLOEXEC, 0);
    } else {
        const int folderFd = OpenFolder(parts, parts.size() - 1, false, error);
        if (folderFd < 0) return false;
        fd = ::openat(folderFd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        ::close(folderFd);
    }
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)) ||
        ::fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) {
        SetError(error, Joined(parts, parts.size()) + ": " + (fd < 0 ? std::strerror(errno) : "not changed"));
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace Velmora::Platform
