#pragma once
// Decoder of the chunked transfer coding of an HTTP body: takes the raw bytes as they arrive, in
// pieces of any size, and points at the body bytes among them (no copy). Pure state, no I/O; one
// thread at a time. Framing it cannot accept (bad size, missing line end, overlong line or
// trailer section) puts it in the failed state for good.

#include <cstddef>
#include <cstdint>

namespace Velmora::UpdateManager {

class ChunkedBodyDecoder {
public:
    // Longest chunk-size line (size, extensions) and longest trailer section accepted.
    static constexpr std::size_t kMaxLineLength = 4096;
    static constexpr std::size_t kMaxTrailerLength = 16384;

    // Starts a new body.
    void Reset();

    // Consumes framing from `in` up to and including one run of body bytes, which it then points
    // at with `data` / `dataSize` (inside `in`; dataSize 0 when the consumed bytes held none).
    // Returns how many bytes of `in` were consumed; the caller feeds the rest again. Stops at
    // the end of the body (Done) and consumes nothing once Done or Failed.
    std::size_t Feed(const char* in, std::size_t size, const char*& data, std::size_t& dataSize);

    // The final zero-size chunk and the trailer section have been read.
    bool Done() const { return m_state == State::Done; }
    bool Failed() const { return m_state == State::Failed; }

private:
    enum class State {
        Size,        // hex digits of the chunk size
        SizeEnd,     // extensions or blanks after the size, up to the line end
        SizeLf,      // CR seen after the size line
        Data,        // body bytes of the chunk
        DataCr,      // CRLF after the chunk's bytes
        DataLf,
        Trailer,     // trailer lines after the last chunk, up to an empty line
        TrailerLf,
        Done,
        Failed,
    };

    // Handles one framing byte (any state but Data, Done, Failed).
    void Frame(char c);
    void EndSizeLine();
    void EndTrailerLine();

    State m_state = State::Size;
    std::uint64_t m_remaining = 0;   // size being read, then bytes left in the chunk
    std::size_t m_digits = 0;        // hex digits of the current size
    std::size_t m_lineLength = 0;    // bytes of the current size or trailer line
    std::size_t m_trailerLength = 0; // bytes of the whole trailer section
};

}  // namespace Velmora::UpdateManager
