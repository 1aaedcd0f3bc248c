#pragma once
// A file's bytes mapped into memory, so that large files (the base and the result of a delta
// update) are read and written through the page cache rather than held in the process's own
// memory. A read-only mapping is private; a writable one is shared with the file, which is first
// given its size with the space reserved on disk and its pages put in the page cache, so that a
// full disk is an error when the mapping is made and never a fault when a page is written. The
// file must not shrink while it is mapped: an access past its end ends the process, unless it
// runs under MappedFileGuard. (Windows refuses to cut a mapped file short; a page that cannot be
// read in, as from a drive that went away, is the same fault there.)
// Move-only; unmapped when destroyed. One thread at a time. Failures throw std::system_error.

#include <cstddef>
#include <cstdint>

#include "platform/FileHandle.h"

namespace Velmora::Platform {

class FileMapping {
public:
    FileMapping() = default;
    ~FileMapping();
    FileMapping(FileMapping&& other) noexcept;
    FileMapping& operator=(FileMapping&& other) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    // The first `size` bytes of the open `file`, read-only. A size of 0 maps nothing. The
    // size may run past the end of a file still being written: bytes there must not be touched
    // before they are written (the mapping shows them once they are).
    static FileMapping ReadOnly(const FileHandle& file, std::int64_t size);
    // The open (read-write) `file` made exactly `size` bytes long, its blocks reserved
    // (ENOSPC when the disk cannot hold them, EOPNOTSUPP where the file system reserves none),
    // and mapped for writing; what is written reaches the file. A size of 0 maps nothing.
    static FileMapping Writable(const FileHandle& file, std::int64_t size);

    const char* Data() const { return m_data; }
    char* WritableData() const { return m_data; }
    std::size_t Size() const { return m_size; }

    // Lets the pages of [offset, offset + length) go from this process's resident memory: written
    // ones stay in the file and are read again from it when touched.
    void Release(std::size_t offset, std::size_t length) const;
    // The size of the pages Release lets go of whole.
    static std::size_t PageSize();

private:
    FileMapping(char* data, std::size_t size) : m_data(data), m_size(size) {}
    void Unmap();

    char* m_data = nullptr;
    std::size_t m_size = 0;
};

}  // namespace Velmora::Platform
