// The chunked-body decoder on its own: bodies it must read whole, framing it must refuse, and the
// same result whatever pieces the bytes arrive in (the client's own tests cover the wire).

#include <gtest/gtest.h>

#include <string>

#include "net/ChunkedBodyDecoder.h"

using Velmora::UpdateManager::ChunkedBodyDecoder;

namespace {

enum class End { Done, Failed, NeedsMore };

struct Decoded {
    std::string body;
    End end = End::NeedsMore;
    std::size_t unused = 0;  // bytes after the end of the body
};

// Feeds `wire` in pieces of `piece` bytes, as a socket might deliver it.
Decoded Decode(const std::string& wire, std::size_t piece) {
    ChunkedBodyDecoder decoder;
    Decoded result;
    for (std::size_t start = 0; start < wire.size(); start += piece) {
        const std::string part = wire.substr(start, piece);
        std::size_t offset = 0;
        while (offset < part.size() && !decoder.Done() && !decoder.Failed()) {
            const char* data = nullptr;
            std::size_t size = 0;
            const std::size_t used = decoder.Feed(part.data() + offset, part.size() - offset, data, size);
            EXPECT_GT(used, 0u);
            result.body.append(data, size);
            offset += used;
        }
        if (decoder.Done() || decoder.Failed()) {
            result.unused = part.size() - offset + (wire.size() - std::min(wire.size(), start + piece));
            break;
        }
    }
    result.end = decoder.Done() ? End::Done : decoder.Failed() ? End::Failed : End::NeedsMore;
    return result;
}

}  // namespace

TEST(ChunkedBodyDecoderTest, BodiesInAnyPieces) {
    struct Case {
        const char* name;
        std::string wire;
        std::string body;
        End end;
        std::size_t unused;  // bytes left after a body read to its end
    };
    const std::string big(70000, 'b');
    const Case cases[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world", End::Done, 0},
        {"hex sizes, both cases", "a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n", "0123456789abcdefghij", End::Done, 0},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", "hello", End::Done, 0},
        {"extensions", "5;a=b;c=\"d e\"\r\nhello\r\n0;end\r\n\r\n", "hello", End::Done, 0},
        {"blank before an extension", "5 ;x\r\nhello\r\n0\r\n\r\n", "hello", End::Done, 0},
        {"trailer fields", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", "hello", End::Done, 0},
        {"bare line feeds", "5\nhello\n0\n\n", "hello", End::Done, 0},
        {"empty body", "0\r\n\r\n", "", End::Done, 0},
        {"a large chunk", "11170\r\n" + big + "\r\n0\r\n\r\n", big, End::Done, 0},
        {"bytes after the end stay unused", "1\r\nx\r\n0\r\n\r\nHTTP/1.1", "x", End::Done, 8},
        // Cut short: more is needed, the body so far is what arrived.
        {"cut inside a chunk", "a\r\nhello", "hello", End::NeedsMore, 0},
        {"cut before the last chunk", "5\r\nhello\r\n", "hello", End::NeedsMore, 0},
        {"cut inside the trailer", "5\r\nhello\r\n0\r\nX-Sum: 1\r\n", "hello", End::NeedsMore, 0},
        // Framing that cannot be read.
        {"no size", "\r\nhello\r\n", "", End::Failed, 0},
        {"not hex", "zz\r\nhello\r\n", "", End::Failed, 0},
        {"negative size", "-5\r\nhello\r\n", "", End::Failed, 0},
        {"text glued to the size", "5x\r\nhello\r\n", "", End::Failed, 0},
        {"chunk longer than its size", "3\r\nhello\r\n0\r\n\r\n", "hel", End::Failed, 0},
        {"size beyond any chunk", "fffffffffffffffff\r\n", "", End::Failed, 0},
        {"CR without LF", "5\rhello\r\n", "", End::Failed, 0},
    };
    for (const auto& c : cases) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, c.wire.size()}) {
            const Decoded d = Decode(c.wire, piece);
            EXPECT_TRUE(d.body == c.body) << c.name << ", pieces of " << piece;
            EXPECT_EQ(d.end, c.end) << c.name << ", pieces of " << piece;
            if (c.end == End::Done) {
                EXPECT_EQ(d.unused, c.unused) << c.name << ", pieces of " << piece;
            }
        }
    }
}

TEST(ChunkedBodyDecoderTest, OverlongLinesAreRefused) {
    const std::string longExtension = "5;" + std::string(ChunkedBodyDecoder::kMaxLineLength, 'e') + "\r\nhello\r\n0\r\n\r\n";
    EXPECT_EQ(Decode(longExtension, 4096).end, End::Failed);
    const std::string longestExtension = "5;" + std::string(ChunkedBodyDecoder::kMaxLineLength - 2, 'e') + "\r\nhello\r\n0\r\n\r\n";
    EXPECT_EQ(Decode(longestExtension, 4096).end, End::Done);
    std::string manyTrailers = "0\r\n";
    while (manyTrailers.size() <= ChunkedBodyDecoder::kMaxTrailerLength + 100) manyTrailers += "X-Field: value\r\n";
    EXPECT_EQ(Decode(manyTrailers + "\r\n", 4096).end, End::Failed);
}
