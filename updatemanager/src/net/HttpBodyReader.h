#pragma once
// Reads one response body at a time from a BodySource in large pieces and hands its bytes out
// from its own buffer (allocated once, on first use), or reads them into the caller's memory
// (ReadInto): bodies framed by a length, by the chunked
// coding, or by the server's close. It tells how the body ended and whether the connection can
// carry the next request. One thread drives it; the source must outlive the body.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/ChunkedBodyDecoder.h"
#include "net/HttpBodySession.h"
#include "platform/SocketSplice.h"

namespace Velmora::UpdateManager {

class HttpBodyReader {
public:
    enum class Framing { Length, Chunked, UntilClose };
    enum class State {
        Reading,    // more body may come
        Complete,   // the body ended where its framing says
        Cut,        // closed, timed out or broken before its end
        Malformed,  // chunk framing that cannot be read
        TooLong,    // more body bytes than the limit
    };
    static constexpr std::size_t kBufferSize = 256 * 1024;

    // Starts a body: `length` for Framing::Length; `limit` -1 = none. Forgets any earlier body.
    void Start(BodySource& source, Framing framing, std::int64_t length, std::int64_t limit);
    // Ends the current body without reading it (state Cut unless it was already over).
    void Abandon();

    // Reads until body bytes are pending or the body is over; blocks while the source waits.
    // True when bytes are pending.
    bool Fill();
    const char* Data() const { return m_data; }
    std::size_t Pending() const { return m_dataSize; }
    void Consume(std::size_t count);
    // Waits like Fill, then puts up to `size` body bytes into `destination`: pending bytes first;
    // otherwise a body not chunked is read from the source straight into it (no copy through the
    // own buffer). 0 when the body is over (the state tells how).
    std::size_t ReadInto(char* destination, std::size_t size);
    // True when the body's next bytes can go from the source's socket straight into a file
    // (MoveInto): a body not chunked, none of it pending here or in the source's buffer.
    bool CanMove();
    // When CanMove: moves up to `size` body bytes into the open `file`, at `offset`,
    // through `splice`. 0 when the body is over (the state tells how) or when the file took
    // nothing (`fileError` then holds its errno).
    std::size_t MoveInto(Platform::SocketSplice& splice, const Platform::FileHandle& file, std::int64_t offset,
                         std::size_t size, int& fileError);

    State GetState() const { return m_state; }
    // The body ended at its framed end and nothing beyond it was received: the connection can
    // carry the next request.
    bool LeavesConnectionReusable() const;

private:
    void Receive();
    // One read from the source into `into` (a length-framed body asks for no more than it has
    // left); counts the bytes of a body not chunked. 0 when the source ended or failed (the state
    // then tells how).
    std::size_t ReadSource(char* into, std::size_t size);
    // The most a read of the source may ask for, of `size`: a length-framed body never more than
    // it has left, so the bytes of a next answer stay with the session.
    std::size_t Want(std::size_t size) const;
    // Counts `n` bytes read from the source (n <= 0: it ended or failed) and returns them.
    std::size_t Took(int n);
    void TakeChunked();

    std::unique_ptr<char[]> m_buffer;
    BodySource* m_source = nullptr;
    Framing m_framing = Framing::Length;
    State m_state = State::Complete;
    std::int64_t m_remaining = 0;  // Framing::Length: body bytes not yet received
    std::int64_t m_limit = -1;
    std::int64_t m_received = 0;   // body bytes received (decoded)
    ChunkedBodyDecoder m_decoder;
    const char* m_raw = nullptr;   // received chunked bytes not yet decoded
    std::size_t m_rawSize = 0;
    const char* m_data = nullptr;  // body bytes not yet handed out
    std::size_t m_dataSize = 0;
};

}  // namespace Velmora::UpdateManager
