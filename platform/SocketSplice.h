#pragma once
// Moves bytes that arrive on a socket into a file without passing them through memory of the
// process: the kernel hands the socket's pages to a pipe of this object's own and copies them
// from there into the file's page cache (one copy where receiving and writing make two). Where
// the file's system cannot take bytes from a pipe, the bytes already taken from the socket are
// written the ordinary way and Usable() turns false for good. One thread at a time; owns its pipe.

#include <cstddef>
#include <cstdint>

#include "platform/FileHandle.h"
#include "platform/SocketHandle.h"

namespace Velmora::Platform {

class SocketSplice {
public:
    struct Result {
        std::size_t moved = 0;  // bytes now in the file
        int socketError = 0;    // errno of the socket side (EAGAIN: its receive timeout passed)
        int fileError = 0;      // errno of the file side; the socket's bytes after `moved` are lost
    };

    SocketSplice();
    ~SocketSplice();
    SocketSplice(const SocketSplice&) = delete;
    SocketSplice& operator=(const SocketSplice&) = delete;

    // False when no pipe could be made or a file refused bytes from one.
    bool Usable() const { return m_usable; }
    // Most bytes one Move takes.
    std::size_t Capacity() const { return m_capacity; }

    // Waits (like a blocking receive, within the socket's own receive timeout) until bytes arrive
    // on `socket`, then moves up to `count` of them (at most Capacity) into `file` at `offset`.
    // Moves nothing, with no error, when the peer has closed.
    Result Move(SocketHandle socket, const FileHandle& file, std::int64_t offset, std::size_t count);

private:
    // Writes the `count` bytes in the pipe into the file the ordinary way.
    int WriteFromPipe(const FileHandle& file, std::int64_t offset, std::size_t count);
    // Throws away what the pipe holds (after a failed write), so that the next Move starts empty.
    void Reset();
    // Makes the pipe afresh, asking for `size` bytes of room (Capacity tells what it got); false
    // when no pipe could be made.
    bool OpenPipe(int size);
    void ClosePipe();

    int m_read = -1;
    int m_write = -1;
    std::size_t m_capacity = 0;
    bool m_usable = false;
};

}  // namespace Velmora::Platform
