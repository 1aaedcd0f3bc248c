#include "download/BodyWriter.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace Velmora::UpdateManager {
namespace {

// Most bytes one socket read puts into the hasher's block: they are written while still in the
// processor's cache.
constexpr std::size_t kReadSize = 128 * 1024;
// Most bytes one move takes (the pipe holds as much): fewer, larger writes into the page cache cost
// less system time than 256 KiB ones.
constexpr std::size_t kMoveSize = 1024 * 1024;
// Moved bytes go to the digests in ranges of this many, and the digests may lag the file by
// BlockHasher::kMaxDepth of them: moving is faster than MD5, and a writer held back at every range
// the digests finish is woken from the other core thousands of times per GiB, which costs more
// CPU than the lag (the bytes are in the page cache either way).
constexpr std::int64_t kHandOver = 2 << 20;

}  // namespace

BodyWriter::BodyWriter(HttpConnection& connection, const Platform::FileHandle& file, std::int64_t offset,
                       std::int64_t end, bool md5, bool sha256)
    : m_connection(connection),
      m_file(file),
      m_end(end),
      m_moving(end > offset),
      m_hasher(md5, sha256, &file, offset, end > offset ? BlockHasher::kMaxDepth : BlockHasher::kBlocks),
      m_sink(file, offset, m_hasher) {
    m_hasher.OnRangeRead([this](const char* data, std::size_t size) { ReleaseRead(data + size); });
}

std::int64_t BodyWriter::Next() {
    if (m_error != 0) return -1;
    if (m_moving && Position() < m_end && m_connection.CanMoveIntoFile()) {
        if (!m_splice) m_splice.emplace();
        if (m_splice->Usable()) {
            if (m_mapping.Data() == nullptr) {
                try {
                    m_mapping = Platform::FileMapping::ReadOnly(m_file, m_end);
                } catch (const std::system_error&) {
                    m_moving = false;  // received, then: slower, never wrong
                }
            }
            // Bytes still in the block go first: the file never holds moved bytes behind a gap
            // that a kill would leave as zeros.
            if (m_moving) return m_unhashed == 0 && !m_sink.Flush() ? -1 : Move();
        } else {
            m_moving = false;
        }
    }
    if (!HandOver()) return -1;
    std::size_t room = 0;
    char* area = m_sink.WriteArea(kReadSize, room);
    const std::int64_t n = m_connection.ReadInto(area, room);
    if (n > 0 && !m_sink.Commit(static_cast<std::size_t>(n))) return -1;
    return n;
}

std::int64_t BodyWriter::Move() {
    const std::int64_t at = Position();
    int fileError = 0;
    const std::int64_t n = m_connection.MoveInto(
        *m_splice, m_file, at, static_cast<std::size_t>(std::min<std::int64_t>(kMoveSize, m_end - at)), fileError);
    if (fileError != 0) {
        m_error = fileError;
        return -1;
    }
    if (n <= 0) return n;
    m_unhashed += n;
    if (m_unhashed >= kHandOver && !HandOver()) return -1;
    return n;
}

bool BodyWriter::HandOver() {
    if (m_unhashed == 0) return true;
    const std::int64_t at = m_sink.Position();
    if (!m_sink.TakeWritten(static_cast<std::size_t>(m_unhashed), m_mapping.Data() + at)) return false;
    m_unhashed = 0;
    return true;
}

void BodyWriter::ReleaseRead(const char* end) {
    // Without this the mapping would hold every page of the file in the process's memory.
    const std::size_t page = Platform::FileMapping::PageSize();
    const std::size_t upTo = static_cast<std::size_t>(end - m_mapping.Data()) / page * page;
    if (upTo <= m_released) return;
    m_mapping.Release(m_released, upTo - m_released);
    m_released = upTo;
}

}  // namespace Velmora::UpdateManager
