/*
 * Turns reads from a BodySource into body bytes and tracks how the body ends. Fill gathers bytes
 * in the own buffer, through the decoder when chunked, while ReadInto and MoveInto can bypass that
 * buffer once nothing is pending. Took judges what a read delivered and sets Complete or Cut; the
 * callers then check the limit. Start must come first. The last bytes can arrive together with the
 * end, so pending bytes may remain when the state is already Complete.
 */
#include "net/HttpBodyReader.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cstring>
#include <exception>

namespace Velmora::UpdateManager {

void HttpBodyReader::Start(BodySource& source, Framing framing, std::int64_t length, std::int64_t limit) {
    if (!m_buffer) {
        m_buffer.reset(new char[kBufferSize]);
    }
    m_source = &source;
    m_framing = framing;
    m_remaining = framing == Framing::Length ? std::max<std::int64_t>(length, 0) : 0;
    m_limit = limit;
    m_received = 0;
    m_decoder.Reset();
    m_raw = nullptr;
    m_rawSize = 0;
    m_data = nullptr;
    m_dataSize = 0;
    // A length of 0, or a negative one raised to 0, is over before the source is asked for
    // anything.
    m_state = framing == Framing::Length && m_remaining == 0 ? State::Complete : State::Reading;
}

void HttpBodyReader::Abandon() {
    m_data = nullptr;
    m_dataSize = 0;
    // A body already Complete keeps that state even with bytes not handed out, since they have all
    // left the source and the connection may still be reusable.
    if (m_state == State::Reading) {
        m_state = State::Cut;
    }
}

void HttpBodyReader::Consume(std::size_t count) {
    count = std::min(count, m_dataSize);
    m_data += count;
    m_dataSize -= count;
}

bool HttpBodyReader::LeavesConnectionReusable() const {
    // Raw bytes left after the last chunk were already taken from the source, so a next answer
    // would lack its start.
    return m_state == State::Complete && m_framing != Framing::UntilClose && m_rawSize == 0;
}

bool HttpBodyReader::Fill() {
    // Loops because a pass may yield framing alone, such as a chunk size without its data. Raw
    // bytes are decoded before Receive, which would overwrite them in the same buffer.
    while (m_dataSize == 0 && m_state == State::Reading) {
        if (m_rawSize > 0) {
            TakeChunked();
        } else {
            Receive();
        }
        // With a limit of 100, a count of 100 passes; 101 discards what is pending, even if the
        // body has just become Complete.
        if (m_limit >= 0 && m_received > m_limit) {
            m_state = State::TooLong;
            m_data = nullptr;
            m_dataSize = 0;
        }
    }
    return m_dataSize > 0;
}

std::size_t HttpBodyReader::ReadInto(char* destination, std::size_t size) {
    // Stops here because a read of nothing could return 0, which Took would treat as the source's
    // end.
    if (size == 0) return 0;
    // Chunked bodies go through Fill, as their framing must not reach the destination.
    if (m_dataSize == 0 && m_rawSize == 0 && m_state == State::Reading && m_framing != Framing::Chunked) {
        const std::size_t n = ReadSource(destination, size);
        if (m_limit >= 0 && m_received > m_limit) {
            m_state = State::TooLong;
            return 0;
        }
        return n;
    }
    if (!Fill()) return 0;
    const std::size_t n = std::min(size, m_dataSize);
    std::memcpy(destination, m_data, n);
    Consume(n);
    return n;
}

bool HttpBodyReader::CanMove() {
    return m_dataSize == 0 && m_rawSize == 0 && m_state == State::Reading && m_framing != Framing::Chunked &&
           m_source->SpliceableSocket() != Platform::kNoSocket;
}

std::size_t HttpBodyReader::MoveInto(Platform::SocketSplice& splice, const Platform::FileHandle& file,
                                     std::int64_t offset, std::size_t size, int& fileError) {
    fileError = 0;
    if (size == 0 || !CanMove()) return 0;
    const Platform::SocketSplice::Result moved = splice.Move(m_source->SpliceableSocket(), file, offset, Want(size));
    if (moved.fileError != 0) {
        // The bytes taken from the socket and not written are gone: the body cannot go on.
        fileError = moved.fileError;
        if (m_state == State::Reading) m_state = State::Cut;
        return 0;
    }
    // Maps the result to what Took expects: a count, 0 for the end, -1 for a socket error. Bytes
    // moved before an error still count.
    const std::size_t n = Took(moved.moved > 0 ? static_cast<int>(moved.moved) : (moved.socketError != 0 ? -1 : 0));
    if (m_limit >= 0 && m_received > m_limit) {
        m_state = State::TooLong;
        return 0;
    }
    return n;
}

std::size_t HttpBodyReader::Want(std::size_t size) const {
    if (m_framing != Framing::Length) return size;
    return static_cast<std::size_t>(std::min<std::int64_t>(m_remaining, static_cast<std::int64_t>(size)));
}

std::size_t HttpBodyReader::ReadSource(char* into, std::size_t size) {
    int n = 0;
    try {
        n = m_source->ReadBody(into, static_cast<std::streamsize>(Want(size)));
    } catch (const Poco::Exception&) {
        n = -1;  // timeout, reset, TLS failure
    } catch (const std::exception&) {
        n = -1;
    }
    return Took(n);
}

std::size_t HttpBodyReader::Took(int n) {
    if (n <= 0) {
        // Only a body framed by the close ends cleanly there.
        m_state = n == 0 && m_framing == Framing::UntilClose ? State::Complete : State::Cut;
        return 0;
    }
    // Chunked input still contains framing here; TakeChunked counts its body bytes after decoding.
    if (m_framing != Framing::Chunked) {
        m_received += n;
        if (m_framing == Framing::Length) {
            m_remaining -= n;
            if (m_remaining == 0) {
                m_state = State::Complete;  // the last bytes are still to be handed out
            }
        }
    }
    return static_cast<std::size_t>(n);
}

void HttpBodyReader::Receive() {
    const std::size_t size = ReadSource(m_buffer.get(), kBufferSize);
    if (size == 0) return;
    if (m_framing == Framing::Chunked) {
        m_raw = m_buffer.get();
        m_rawSize = size;
        return;
    }
    m_data = m_buffer.get();
    m_dataSize = size;
}

void HttpBodyReader::TakeChunked() {
    // Yields at most one run, pointing into m_buffer; the rest stays in m_raw until that run is
    // consumed.
    const std::size_t used = m_decoder.Feed(m_raw, m_rawSize, m_data, m_dataSize);
    m_raw += used;
    m_rawSize -= used;
    m_received += static_cast<std::int64_t>(m_dataSize);
    if (m_decoder.Failed()) {
        m_state = State::Malformed;
        m_dataSize = 0;
    } else if (m_decoder.Done()) {
        m_state = State::Complete;
    }
}

}  // namespace Velmora::UpdateManager
