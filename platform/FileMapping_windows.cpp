#include "platform/FileMapping.h"

#include <algorithm>
#include <limits>
#include <string>
#include <system_error>

#include "platform/Win32_windows.h"

// Views of file mapping objects. A writable file gets its size and its clusters reserved
// (FileAllocationInfo: a full disk is ENOSPC here, not an error when a page is written). Pages are
// let go by VirtualUnlock, which takes unlocked pages out of the working set (written ones stay in
// the file).

namespace Velmora::Platform {
namespace {

[[noreturn]] void Throw(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void ThrowLast(const std::string& what) { Throw(ErrnoFromLastError(), what); }

std::size_t MappableSize(std::int64_t size) {
    if (size < 0 || static_cast<std::uint64_t>(size) > std::numeric_limits<std::size_t>::max()) {
        Throw(EFBIG, "cannot map " + std::to_string(size) + " bytes");
    }
    return static_cast<std::size_t>(size);
}

char* MapView(HANDLE file, DWORD protection, DWORD access, std::size_t length) {
    const HANDLE mapping = ::CreateFileMappingW(file, nullptr, protection, 0, 0, nullptr);
    if (mapping == nullptr) ThrowLast("cannot map handle " + std::to_string(AsNative(file)));
    void* data = ::MapViewOfFile(mapping, access, 0, 0, length);
    const DWORD error = ::GetLastError();
    // The view keeps the mapping object alive.
    ::CloseHandle(mapping);
    if (data == nullptr) {
        ::SetLastError(error);
        ThrowLast("cannot map handle " + std::to_string(AsNative(file)));
    }
    return static_cast<char*>(data);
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
    if (m_data != nullptr) ::UnmapViewOfFile(m_data);
    m_data = nullptr;
    m_size = 0;
}

FileMapping FileMapping::ReadOnly(const FileHandle& file, std::int64_t size) {
    const std::size_t length = MappableSize(size);
    if (length == 0) return FileMapping();
    // A view cannot reach past the end the file has now (unlike on Linux): that is an error here.
    return FileMapping(MapView(AsHandle(file.NativeHandle()), PAGE_READONLY, FILE_MAP_READ, length), length);
}

FileMapping FileMapping::Writable(const FileHandle& file, std::int64_t size) {
    const std::size_t length = MappableSize(size);
    const HANDLE handle = AsHandle(file.NativeHandle());
    file.TruncateToEmpty();
    if (length == 0) return FileMapping();
    const std::string named = "handle " + std::to_string(file.NativeHandle());
    FILE_ALLOCATION_INFO reserve{};
    reserve.AllocationSize.QuadPart = size;
    if (!::SetFileInformationByHandle(handle, FileAllocationInfo, &reserve, sizeof reserve)) {
        // Where the file system takes no reservation (Wine), the end of file set next still
        // allocates the clusters of a file that is not sparse, and a full disk fails it there.
        const DWORD failure = ::GetLastError();
        if (failure == ERROR_DISK_FULL || failure == ERROR_HANDLE_DISK_FULL) {
            ::SetLastError(failure);
            ThrowLast("cannot reserve " + std::to_string(size) + " bytes for " + named);
        }
    }
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    if (!::SetFileInformationByHandle(handle, FileEndOfFileInfo, &end, sizeof end)) {
        ThrowLast("cannot reserve " + std::to_string(size) + " bytes for " + named);
    }
    return FileMapping(MapView(handle, PAGE_READWRITE, FILE_MAP_READ | FILE_MAP_WRITE, length), length);
}

void FileMapping::Release(std::size_t offset, std::size_t length) const {
    if (m_data == nullptr || offset >= m_size) return;
    const std::size_t page = PageSize();
    const std::size_t end = std::min(m_size, offset + length);
    const std::size_t first = (offset + page - 1) / page * page;
    const std::size_t last = end == m_size ? end : end / page * page;
    // Fails with ERROR_NOT_LOCKED, having taken the pages out of the working set all the same.
    if (last > first) ::VirtualUnlock(m_data + first, last - first);
}

std::size_t FileMapping::PageSize() {
    static const std::size_t page = [] {
        SYSTEM_INFO info{};
        ::GetSystemInfo(&info);
        return static_cast<std::size_t>(info.dwPageSize);
    }();
    return page;
}

}  // namespace Velmora::Platform
