#include "platform/SealedFile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/Descriptor_linux.h"

// Newer than some system headers: a memory file that may be run, whatever vm.memfd_noexec's
// default says (refused outright only where that setting forbids running memory files).
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace Velmora::Platform {
namespace {

// A copy in memory may take at most this share of the memory the system has available: the
// rest is the installer's, the desktop's and the page cache's.
constexpr std::uint64_t kMemoryShareDivisor = 4;

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

// MemAvailable of /proc/meminfo in bytes; nothing when it cannot be read.
std::optional<std::uint64_t> AvailableMemory() {
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);) {
        if (line.rfind("MemAvailable:", 0) != 0) continue;
        std::istringstream fields(line.substr(13));
        std::uint64_t kibibytes = 0;
        if (fields >> kibibytes) return kibibytes * 1024;
    }
    return std::nullopt;
}

}  // namespace

struct SealedFile::State {
    FileHandle file;  // the one writable descriptor
};

SealedFile::SealedFile() = default;

SealedFile::~SealedFile() = default;

bool SealedFile::Create(std::uint64_t size, const std::string& folder, Place place, std::string* error) {
    if (m_state) {
        SetError(error, "the copy was made already");
        return false;
    }
    bool memory = place == Place::Memory;
    if (place == Place::Automatic) {
        const std::optional<std::uint64_t> available = AvailableMemory();
        memory = available && size <= *available / kMemoryShareDivisor;
    }
    std::string memoryError;
    if (memory && CreateInMemory(&memoryError)) return true;
    if (place == Place::Memory) {
        SetError(error, memoryError);
        return false;
    }
    return CreateInFolder(size, folder, error);
}

bool SealedFile::CreateInMemory(std::string* error) {
    const unsigned int flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    int fd = ::memfd_create("installer", flags | MFD_EXEC);
    // A kernel that predates the flag runs memory files anyway.
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create("installer", flags);
    if (fd < 0) {
        SetError(error, std::string("cannot make a sealed copy in memory: ") + std::strerror(errno));
        return false;
    }
    m_state = std::make_unique<State>();
    m_state->file = FileHandle(fd);
    m_inMemory = true;
    return true;
}

bool SealedFile::CreateInFolder(std::uint64_t size, const std::string& folder, std::string* error) {
    const std::string where = folder.empty() ? std::string(".") : folder;
    // A file that never has a name: nothing can open it by one.
    int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0700);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // File systems without unnamed files: a fresh random name, made exclusively and removed
        // at once, before a byte is written.
        std::string name = where + "/.installer-XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) {
            ::unlink(name.c_str());
            ::fchmod(fd, 0700);
        }
    }
    if (fd < 0) {
        SetError(error, "cannot make a private copy in " + where + ": " + std::strerror(errno));
        return false;
    }
    // The space is taken first: a full disk fails here, before the copy.
    if (size > 0) {
        if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0 && errno != EOPNOTSUPP) {
            SetError(error, "cannot make a private copy in " + where + ": " + std::strerror(errno));
            ::close(fd);
            return false;
        }
    }
    m_state = std::make_unique<State>();
    m_state->file = FileHandle(fd);
    m_inMemory = false;
    return true;
}

bool SealedFile::Write(const char* data, std::size_t size, std::string* error) {
    if (!m_state || !m_state->file.IsOpen()) {
        SetError(error, "no copy to write");
        return false;
    }
    if (!WriteAll(static_cast<int>(m_state->file.NativeHandle()), data, size)) {
        SetError(error, std::string("cannot write the private copy: ") + std::strerror(errno));
        return false;
    }
    return true;
}

FileHandle SealedFile::Seal(std::string* error) {
    if (!m_state || !m_state->file.IsOpen()) {
        SetError(error, "no copy to seal");
        return FileHandle();
    }
    const int fd = static_cast<int>(m_state->file.NativeHandle());
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        SetError(error, std::string("cannot seal the private copy: ") + std::strerror(errno));
        return FileHandle();
    }
    // A reservation longer than what was written (a copy cut short) is cut back to it.
    const off_t written = ::lseek(fd, 0, SEEK_CUR);
    if (written >= 0 && written < info.st_size && ::ftruncate(fd, written) != 0) {
        SetError(error, std::string("cannot seal the private copy: ") + std::strerror(errno));
        return FileHandle();
    }
    if ((info.st_mode & S_IXUSR) == 0 && ::fchmod(fd, (info.st_mode & 07777) | S_IXUSR) != 0) {
        SetError(error, std::string("cannot make the private copy executable: ") + std::strerror(errno));
        return FileHandle();
    }
    if (m_inMemory && ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        SetError(error, std::string("cannot seal the copy in memory: ") + std::strerror(errno));
        return FileHandle();
    }
    // Only a read-only descriptor stays: the file's one writable descriptor ends here.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    FileHandle readOnly(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
    if (!readOnly.IsOpen()) {
        SetError(error, std::string("cannot reopen the private copy: ") + std::strerror(errno));
        return readOnly;
    }
    m_state->file.Close();
    return readOnly;
}

}  // namespace Velmora::Platform
