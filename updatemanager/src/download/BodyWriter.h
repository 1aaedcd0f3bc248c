#pragma once
// Takes a response body from the connection into a download's file and its digests, one piece at
// a time. Where the connection is a plain socket and the body's end is known, the system moves the
// bytes from the socket into the file and the digests read them from the file's page cache (a
// read-only mapping, let go as they go); otherwise they are received into the hasher's blocks
// and written from there (FileSink). Both ways count the same file position. A file that another
// program cuts short while the body is taken voids the digests, and the download fails its checks.
// Used by the download task alone; borrows the connection and the file, owns the hasher and
// the mapping.

#include <cstdint>
#include <optional>

#include "download/BlockHasher.h"
#include "download/FileSink.h"
#include "net/HttpConnection.h"
#include "platform/FileHandle.h"
#include "platform/FileMapping.h"
#include "platform/SocketSplice.h"

namespace Velmora::UpdateManager {

class BodyWriter {
public:
    // The body continues the open `file` from `offset`; `end` is the file position where it ends
    // when that is known (-1 otherwise: it is then only received).
    BodyWriter(HttpConnection& connection, const Platform::FileHandle& file, std::int64_t offset, std::int64_t end,
               bool md5, bool sha256);
    BodyWriter(const BodyWriter&) = delete;
    BodyWriter& operator=(const BodyWriter&) = delete;

    // Waits for the body's next bytes and puts them into the file: how many; 0 at the end of the
    // body or when it could not be read (the connection tells which); -1 when the file took
    // nothing (Error tells why).
    std::int64_t Next();
    // File position after the last byte taken.
    std::int64_t Position() const { return m_sink.Position() + m_unhashed; }
    // errno of the first failed write; 0 when none failed.
    int Error() const { return m_error != 0 ? m_error : m_sink.Error(); }
    // Writes what the hasher's block still holds; false when a write failed (now or before).
    bool Flush() { return m_error == 0 && HandOver() && m_sink.Flush(); }
    // Waits for the digests of everything taken (after Flush); call once.
    BlockHasher::Result Finish() { return m_hasher.Finish(); }

private:
    // The next bytes moved from the socket into the file.
    std::int64_t Move();
    // Hands the bytes moved since the last hand-over to the digests; false when a write failed.
    bool HandOver();
    // Lets go of the mapping's pages before `end`, which the digests have read (on their thread).
    void ReleaseRead(const char* end);

    HttpConnection& m_connection;
    const Platform::FileHandle& m_file;
    std::int64_t m_end;
    // Declared before the hasher: its threads read the mapping until they are joined.
    Platform::FileMapping m_mapping;
    std::optional<Platform::SocketSplice> m_splice;
    bool m_moving;  // moving is still possible
    std::size_t m_released = 0;  // the mapping's pages before this offset are let go (digest thread)
    std::int64_t m_unhashed = 0;  // bytes moved into the file after the sink's position
    BlockHasher m_hasher;
    FileSink m_sink;
    int m_error = 0;
};

}  // namespace Velmora::UpdateManager
