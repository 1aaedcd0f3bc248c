#pragma once
// Output stream buffer that writes a download into a file descriptor through the 1 MiB blocks of a
// BlockHasher, so that every byte written is also hashed, from the same memory, in the same pass.
// The write position is counted here (tellp costs no system call; writes go by pwrite at that
// position). A failed write is kept (Error) and fails the stream. Not thread-safe: the download
// task alone uses it. Does not own the descriptor or the hasher.

#include <cstdint>
#include <streambuf>

#include "BlockHasher.h"

namespace Velmora::UpdateManager {

class FileSink : public std::streambuf {
public:
    FileSink(int fd, std::int64_t startOffset, BlockHasher& hasher);
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // File position after the last byte accepted (written or still in the block).
    std::int64_t Position() const { return m_flushedTo + static_cast<std::int64_t>(m_used); }
    // Writes and submits what the block holds; false when a write failed (now or before).
    bool Flush();
    // errno of the first failed write; 0 when none failed.
    int Error() const { return m_error; }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override;
    int_type overflow(int_type c) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
    int sync() override;

private:
    int m_fd;
    BlockHasher& m_hasher;
    char* m_block;
    std::size_t m_used = 0;
    std::int64_t m_flushedTo;
    int m_error = 0;
};

}  // namespace Velmora::UpdateManager
