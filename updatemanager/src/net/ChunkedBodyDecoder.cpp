/*
 * Splits a chunked body into framing and body bytes with a state machine that keeps its place
 * between calls, so a piece of input may end anywhere, even inside a size or a CRLF. Feed passes
 * framing to Frame byte by byte and hands out body bytes as whole runs. EndSizeLine and
 * EndTrailerLine choose the state that follows a finished line.
 */
#include "net/ChunkedBodyDecoder.h"

#include <algorithm>

namespace Velmora::UpdateManager {

namespace {

// Sizes beyond this are nonsense for one chunk and would overflow the counters.
constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 56;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void ChunkedBodyDecoder::Reset() { *this = ChunkedBodyDecoder(); }

std::size_t ChunkedBodyDecoder::Feed(const char* in, std::size_t size, const char*& data, std::size_t& dataSize) {
    data = in;
    dataSize = 0;
    std::size_t i = 0;
    while (i < size && m_state != State::Done && m_state != State::Failed) {
        // Returns after one run because data and dataSize can describe only one. For
        // "4\r\nWiki\r\n0\r\n\r\n" the first call consumes 7 bytes and yields the 4 of "Wiki"; the
        // second consumes the other 7, yields none and reaches Done.
        if (m_state == State::Data) {
            const auto run = static_cast<std::size_t>(std::min<std::uint64_t>(m_remaining, size - i));
            data = in + i;
            dataSize = run;
            m_remaining -= run;
            if (m_remaining == 0) {
                m_state = State::DataCr;
            }
            return i + run;
        }
        Frame(in[i]);
        ++i;
    }
    return i;
}

void ChunkedBodyDecoder::Frame(char c) {
    switch (m_state) {
        case State::Size: {
            const int digit = HexValue(c);
            if (digit >= 0) {
                m_remaining = m_remaining * 16 + static_cast<std::uint64_t>(digit);
                // The value before this digit was at most 2^56, so times 16 plus a digit cannot
                // wrap 64 bits before the check. "1A" gives 1, then 1 * 16 + 10 = 26.
                if (m_remaining > kMaxChunkSize) {
                    m_state = State::Failed;
                    return;
                }
                ++m_digits;
                ++m_lineLength;
                return;
            }
            if (m_digits == 0) {
                m_state = State::Failed;
                return;
            }
            m_state = State::SizeEnd;
            // The byte that ended the digits may itself be the line end, so the new state handles
            // it again.
            Frame(c);
            return;
        }
        case State::SizeEnd:
            if (c == '\r') {
                m_state = State::SizeLf;
            } else if (c == '\n') {
                EndSizeLine();
            } else if (c == ';' || c == ' ' || c == '\t' || m_lineLength > m_digits) {
                // Extensions (";name=value") are read past; text after the size must start with one.
                if (++m_lineLength > kMaxLineLength) m_state = State::Failed;
            } else {
                // Reached only while m_lineLength still equals m_digits, that is, before an
                // extension byte was counted: "5x" fails here, "5;x" does not.
                m_state = State::Failed;
            }
            return;
        case State::SizeLf:
            if (c == '\n') {
                EndSizeLine();
            } else {
                m_state = State::Failed;
            }
            return;
        case State::DataCr:
            if (c == '\r') {
                m_state = State::DataLf;
            } else if (c == '\n') {
                // A bare LF is accepted, as after the size and in the trailer, but a CR must be
                // followed by LF.
                m_state = State::Size;
            } else {
                m_state = State::Failed;
            }
            return;
        case State::DataLf:
            m_state = c == '\n' ? State::Size : State::Failed;
            return;
        case State::Trailer:
            // Counts across lines, so many short trailer lines reach the limit too.
            if (++m_trailerLength > kMaxTrailerLength) {
                m_state = State::Failed;
            } else if (c == '\r') {
                m_state = State::TrailerLf;
            } else if (c == '\n') {
                EndTrailerLine();
            } else {
                ++m_lineLength;
            }
            return;
        case State::TrailerLf:
            ++m_trailerLength;
            if (c == '\n') {
                EndTrailerLine();
            } else {
                m_state = State::Failed;
            }
            return;
        case State::Data:
        case State::Done:
        case State::Failed:
            return;
    }
}

void ChunkedBodyDecoder::EndSizeLine() {
    m_digits = 0;
    m_lineLength = 0;
    m_state = m_remaining == 0 ? State::Trailer : State::Data;
}

void ChunkedBodyDecoder::EndTrailerLine() {
    // An empty line ends the trailer section and the body.
    m_state = m_lineLength == 0 ? State::Done : State::Trailer;
    m_lineLength = 0;
}

}  // namespace Velmora::UpdateManager
