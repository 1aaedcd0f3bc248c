#pragma once
// An open file of this process, owned: the system's descriptor (Linux) or handle (Windows),
// closed when the object goes. Reads and writes name their file position, so the object keeps
// none and several threads may read through one handle at once; everything else (moving,
// closing) belongs to one thread. Move-only. Callers never look at the native value; platform
// sources and tests may.

#include <cstddef>
#include <cstdint>

namespace Velmora::Platform {

// Which file an open file or a name is: its device (volume) and inode (file index), and its birth
// time where the file system keeps one (so that a file made later under a reused number is
// another file).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t birth = 0;  // nanoseconds since the epoch; 0 when the file system keeps none

    bool operator==(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && birth == other.birth;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

class FileHandle {
public:
    // The system's value: a descriptor, or a HANDLE's bits. kInvalid is no file on both (-1 is
    // no descriptor, and INVALID_HANDLE_VALUE).
    using Native = std::intptr_t;
    static constexpr Native kInvalid = -1;

    FileHandle() = default;
    // Takes ownership of `native` (kInvalid: none).
    explicit FileHandle(Native native) : m_native(native) {}
    ~FileHandle() { Close(); }
    FileHandle(FileHandle&& other) noexcept : m_native(other.Release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            Close();
            m_native = other.Release();
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    bool IsOpen() const { return m_native != kInvalid; }
    Native NativeHandle() const { return m_native; }
    // Gives the native value up without closing it.
    Native Release() {
        const Native native = m_native;
        m_native = kInvalid;
        return native;
    }
    // Closes the file (errors are ignored: nothing more can be done with them).
    void Close();

    // Reads up to `size` bytes at `offset` (retrying short reads and interrupts): how many were
    // read, less only at the end of the file; -1 on a read error, with errno telling which.
    std::int64_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const;
    // Writes all `size` bytes at `offset` (retrying short writes and interrupts). False on a
    // write error, with errno telling which (ENOSPC when the disk took nothing more).
    bool WriteAt(std::uint64_t offset, const char* data, std::size_t size) const;

    // The file's size. Throws std::system_error.
    std::int64_t Size() const;
    // Which file this is. Throws std::system_error.
    FileIdentity Identity() const;
    // Cuts the file to no bytes. Throws std::system_error.
    void TruncateToEmpty() const;
    // A new read-only handle (not inherited by children) of this very file, whatever its name has
    // become: no path is looked up. Throws std::system_error.
    FileHandle ReopenReadOnly() const;

private:
    Native m_native = kInvalid;
};

}  // namespace Velmora::Platform
