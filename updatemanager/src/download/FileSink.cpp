/*
 * Collects download bytes in a block lent by the hasher, writes them to the file and then submits
 * the block for hashing. Stream output and bytes placed through WriteArea both pass through
 * Commit, which decides when to write. The last, partly filled block is submitted only by Flush,
 * so the owner must flush before finishing the hasher; destruction does not do it.
 */
#include "download/FileSink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace Velmora::UpdateManager {

FileSink::FileSink(const Platform::FileHandle& file, std::int64_t startOffset, BlockHasher& hasher)
    : m_file(file), m_hasher(hasher), m_blockStart(startOffset) {}

bool FileSink::WritePending() {
    if (m_written == m_used) return true;
    if (!m_file.WriteAt(static_cast<std::uint64_t>(m_blockStart + static_cast<std::int64_t>(m_written)),
                        m_block + m_written, m_used - m_written)) {
        // The error must not be 0, or the failure would be forgotten and later calls would go on
        // writing.
        m_error = errno != 0 ? errno : EIO;
        return false;
    }
    m_written = m_used;
    return true;
}

bool FileSink::Flush() {
    if (m_error != 0 || !WritePending()) return false;
    if (m_used == 0) return true;
    // Submitted only after its bytes are in the file. The block then belongs to the hasher, so the
    // pointer is dropped and WriteArea borrows a new one.
    m_hasher.SubmitBlock(m_used);
    m_blockStart += static_cast<std::int64_t>(m_used);
    m_used = 0;
    m_written = 0;
    m_block = nullptr;
    return true;
}

bool FileSink::TakeWritten(std::size_t count, const char* mapped) {
    // Earlier bytes must reach the hasher first, since the digests depend on file order.
    if (!Flush()) return false;
    // A block lent and left empty is given back: the range takes its turn in the hasher's ring.
    m_block = nullptr;
    m_hasher.SubmitRange(mapped, count);
    m_blockStart += static_cast<std::int64_t>(count);
    return true;
}

char* FileSink::WriteArea(std::size_t limit, std::size_t& room) {
    if (m_block == nullptr) m_block = m_hasher.AcquireBlock();
    // With 1000000 bytes in a 1 MiB block, at most 48576 fit.
    room = std::min(limit, BlockHasher::kBlockSize - m_used);
    return m_block + m_used;
}

bool FileSink::Commit(std::size_t count) {
    if (m_error != 0) return false;
    // Two commits of 40000 bytes: the first stays in memory, the second brings 80000 unwritten
    // bytes, past 65536, and all are written at once.
    m_used += count;
    // Large writes from memory long out of the cache cost ten times the copy of fresh bytes.
    return m_used == BlockHasher::kBlockSize ? Flush() : (m_used - m_written < kWriteSize || WritePending());
}

std::streamsize FileSink::xsputn(const char* data, std::streamsize count) {
    std::streamsize taken = 0;
    while (taken < count) {
        if (m_error != 0) return taken;
        std::size_t room = 0;
        char* area = WriteArea(static_cast<std::size_t>(count - taken), room);
        std::memcpy(area, data + taken, room);
        taken += static_cast<std::streamsize>(room);
        if (!Commit(room)) return taken;
    }
    return taken;
}

FileSink::int_type FileSink::overflow(int_type c) {
    // End-of-file as argument carries no byte to store, so it is answered with success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
}

FileSink::pos_type FileSink::seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) {
    // Only the position query (tellp) is answered; a move would break the running digests.
    if (offset != 0 || dir != std::ios_base::cur || (which & std::ios_base::out) == 0 || m_error != 0) {
        return pos_type(off_type(-1));
    }
    return pos_type(static_cast<off_type>(Position()));
}

int FileSink::sync() { return Flush() ? 0 : -1; }

}  // namespace Velmora::UpdateManager
