#include "platform/FileMapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <system_error>

namespace Velmora::Platform {
namespace {

[[noreturn]] void Throw(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

std::size_t MappableSize(std::int64_t size) {
    if (size < 0 || static_cast<std::uint64_t>(size) > std::numeric_limits<std::size_t>::max()) {
        Throw(EFBIG, "cannot map " + std::to_string(size) + " bytes");
    }
    return static_cast<std::size_t>(size);
}

void FillWithZeros(const FileHandle& file, std::size_t length) {
    // Never written, so it costs no memory of its own: reading it maps the kernel's zero page.
    static const char zeros[256 * 1024] = {};
    for (std::size_t done = 0; done < length;) {
        const std::size_t want = std::min(sizeof zeros, length - done);
        if (!file.WriteAt(done, zeros, want)) Throw(errno, "cannot write descriptor " + std::to_string(file.NativeHandle()));
        done += want;
    }
}

}  // namespace

FileMapping::~FileMapping() { Unmap(); }

FileMapping::FileMapping(FileMapping&& other) noexcept : m_data(other.m_data), m_size(other.m_size) {
    other.m_data = nullptr;
    other.m_size = 0;
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
    if (this != &other) {
        Unmap();
        m_data = other.m_data;
        m_size = other.m_size;
        other.m_data = nullptr;
        other.m_size = 0;
    }
    return *this;
}

void FileMapping::Unmap() {
    if (m_data != nullptr) ::munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
}

FileMapping FileMapping::ReadOnly(const FileHandle& file, std::int64_t size) {
    const int fd = static_cast<int>(file.NativeHandle());
    const std::size_t length = MappableSize(size);
    if (length == 0) return FileMapping();
    void* data = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) Throw(errno, "cannot map descriptor " + std::to_string(fd));
    return FileMapping(static_cast<char*>(data), length);
}

FileMapping FileMapping::Writable(const FileHandle& file, std::int64_t size) {
    const int fd = static_cast<int>(file.NativeHandle());
    const std::size_t length = MappableSize(size);
    if (::ftruncate(fd, 0) != 0) Throw(errno, "cannot empty descriptor " + std::to_string(fd));
    if (length == 0) return FileMapping();
    // The blocks are taken now: a page of a shared mapping that finds no room on disk when it is
    // first written ends the process (SIGBUS) instead of failing a call.
    int reserved = 0;
    do {
        reserved = ::fallocate(fd, 0, 0, static_cast<off_t>(length));
    } while (reserved != 0 && errno == EINTR);
    if (reserved != 0) Throw(errno, "cannot reserve " + std::to_string(size) + " bytes for descriptor " + std::to_string(fd));
    // A page of a fresh file first met through a shared mapping is read in (zero-filled, with
    // read-ahead) by a fault before it is written: 1 to 4 s per GiB here, against 0.3 s for
    // writing zeros through the descriptor, after which every page is already in the page cache.
    FillWithZeros(file, length);
    void* data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) Throw(errno, "cannot map descriptor " + std::to_string(fd));
    return FileMapping(static_cast<char*>(data), length);
}

void FileMapping::Release(std::size_t offset, std::size_t length) const {
    if (m_data == nullptr || offset >= m_size) return;
    // madvise works on whole pages: the range is cut down to the pages it covers entirely.
    const std::size_t page = PageSize();
    const std::size_t end = std::min(m_size, offset + length);
    const std::size_t first = (offset + page - 1) / page * page;
    const std::size_t last = end == m_size ? end : end / page * page;
    if (last > first) ::madvise(m_data + first, last - first, MADV_DONTNEED);
}

std::size_t FileMapping::PageSize() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

}  // namespace Velmora::Platform
