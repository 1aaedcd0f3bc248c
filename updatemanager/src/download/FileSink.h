#pragma once
// Output stream buffer that writes a download into an open file through the 1 MiB blocks of a
// BlockHasher, so that every byte written is also hashed, from the same memory, in the same pass.
// Bytes reach the file in 64 KiB writes while they are still in the processor's cache; a whole
// block goes to the digests. The write position is counted here (tellp costs no system call;
// writes name that position). Bytes someone else put into the file at the position
// (moved from a socket by the system) are taken as written too, and hashed where they lie in a
// mapping of the file. A failed write is kept (Error) and fails the stream. Not thread-safe: the
// download task alone uses it. Does not own the file or the hasher.

#include <cstdint>
#include <streambuf>

#include "download/BlockHasher.h"
#include "platform/FileHandle.h"

namespace Velmora::UpdateManager {

class FileSink : public std::streambuf {
public:
    FileSink(const Platform::FileHandle& file, std::int64_t startOffset, BlockHasher& hasher);
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    static constexpr std::size_t kWriteSize = 64 * 1024;

    // File position after the last byte accepted (written or still in the block).
    std::int64_t Position() const { return m_blockStart + static_cast<std::int64_t>(m_used); }
    // Free memory of the current block (at most `limit` bytes, `room` set to its size) for bytes
    // placed there directly, e.g. read from a socket; Commit then takes them as if written.
    char* WriteArea(std::size_t limit, std::size_t& room);
    // Takes `count` bytes placed in the write area; false when a write failed.
    bool Commit(std::size_t count);
    // Writes and submits what the block holds; false when a write failed (now or before).
    bool Flush();
    // Takes `count` bytes already in the file at Position(), which `mapped` shows (memory that
    // stays as it is until the hasher finishes), after flushing the block; false when a write
    // failed (now or before).
    bool TakeWritten(std::size_t count, const char* mapped);
    // errno of the first failed write; 0 when none failed.
    int Error() const { return m_error; }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int_type overflow(int_type c) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    int sync() override;

private:
    // Writes the block's bytes not yet in the file; false when a write failed.
    bool WritePending();

    const Platform::FileHandle& m_file;
    BlockHasher& m_hasher;
    char* m_block = nullptr;  // lent by the hasher when first needed after each submission
    std::size_t m_used = 0;     // bytes in the block
    std::size_t m_written = 0;  // bytes of the block already in the file
    std::int64_t m_blockStart;  // file position of the block's first byte
    int m_error = 0;
};

}  // namespace Velmora::UpdateManager
