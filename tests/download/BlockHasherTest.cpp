// The hasher's digests over blocks it lends and ranges of the writer's own memory, in any order:
// a writer allowed to run far ahead with ranges (depth above the four blocks) never gets a block
// back while the digests still read it, and every range is told read, in order, once. Ranges of a
// mapped file that another process cuts short void the digests instead of ending the process.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "download/BlockHasher.h"
#include "platform/FileAccess.h"
#include "platform/FileMapping.h"
#include "platform/SecureFile.h"
#include "support/TestBytes.h"
#include "support/TestEnvironment.h"

using Velmora::UpdateManager::BlockHasher;
using Velmora::TestSupport::Md5Of;
using Velmora::TestSupport::NoiseBytes;
using Velmora::TestSupport::Sha256Of;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WriteFile;
namespace Platform = Velmora::Platform;

TEST(BlockHasher, BlocksAndRangesInAnyOrderGiveTheDigestsOfTheWholeStream) {
    // Pieces of the stream, in order: 'b' through a lent block, 'r' as a range of the writer's memory.
    struct Case {
        const char* pattern;
        std::size_t depth;
    };
    const Case cases[] = {
        {"bbbbbbbbbb", BlockHasher::kBlocks},
        {"rrrrrrrrrr", BlockHasher::kBlocks},
        {"rrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrr", BlockHasher::kMaxDepth},
        {"brbrbrbrbrbrbrbr", BlockHasher::kBlocks},
        {"bbrrrrrrrrrrrrrrrrrrrrrrrrbbbbbbrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrrbrbrbbb", BlockHasher::kMaxDepth},
    };
    constexpr std::size_t kPiece = 200 * 1024 + 17;  // a block holds several pieces, and a part one
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const std::size_t pieces = std::strlen(c.pattern);
        const std::string stream = NoiseBytes(pieces * kPiece, static_cast<unsigned>(pieces));
        BlockHasher hasher(true, true, nullptr, 0, c.depth);
        std::vector<std::pair<const char*, std::size_t>> submitted;
        std::vector<std::pair<const char*, std::size_t>> read;  // written on the digest threads, one at a time
        hasher.OnRangeRead([&read](const char* data, std::size_t size) { read.emplace_back(data, size); });
        for (std::size_t i = 0; i < pieces; ++i) {
            const char* piece = stream.data() + i * kPiece;
            if (c.pattern[i] == 'r') {
                hasher.SubmitRange(piece, kPiece);
                submitted.emplace_back(piece, kPiece);
                continue;
            }
            // A lent block is filled and handed over at once; its bytes are overwritten by the
            // next filling, so a digest reading a block lent again would see other bytes.
            for (std::size_t at = 0; at < kPiece;) {
                char* block = hasher.AcquireBlock();
                const std::size_t size = std::min(BlockHasher::kBlockSize, kPiece - at);
                std::memcpy(block, piece + at, size);
                hasher.SubmitBlock(size);
                at += size;
            }
        }
        const BlockHasher::Result result = hasher.Finish();
        EXPECT_EQ(hasher.HashedBytes(), static_cast<std::int64_t>(stream.size()));
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.bytes, static_cast<std::int64_t>(stream.size()));
        EXPECT_EQ(result.md5, Md5Of(stream));
        EXPECT_EQ(result.sha256, Sha256Of(stream));
        EXPECT_TRUE(read == submitted) << "every range is told read once both digests have it, in order";
    }
}

TEST(BlockHasher, AMappedFileCutShortUnderTheDigestsVoidsThemAndEndsNothing) {
    // The file is mapped whole, then cut to 1 MiB through another descriptor (as another program
    // truncating it would) before its later ranges are read: those pages have no file behind them.
    TempDir dir;
    constexpr std::size_t kMiB = 1 << 20;
    const std::string content = NoiseBytes(6 * kMiB, 6);
    WriteFile(dir / "partial", content);
    std::int64_t size = 0;
    const Platform::FileHandle file = Platform::OpenRegularFile((dir / "partial").string(), size);
    ASSERT_TRUE(file.IsOpen());
    const Platform::FileMapping mapping = Platform::FileMapping::ReadOnly(file, size);
    ASSERT_EQ(::truncate((dir / "partial").c_str(), static_cast<off_t>(kMiB)), 0);

    for (const bool sha256 : {false, true}) {
        SCOPED_TRACE(sha256 ? "MD5 and SHA-256" : "MD5");
        BlockHasher hasher(true, sha256, nullptr, 0, BlockHasher::kMaxDepth);
        std::size_t told = 0;
        hasher.OnRangeRead([&told](const char*, std::size_t) { ++told; });
        for (std::size_t at = 0; at < content.size(); at += kMiB) hasher.SubmitRange(mapping.Data() + at, kMiB);
        // A lent block after the void ranges is still taken and given back.
        std::memcpy(hasher.AcquireBlock(), content.data(), 100);
        hasher.SubmitBlock(100);
        const BlockHasher::Result result = hasher.Finish();
        EXPECT_FALSE(result.ok) << "digests over missing pages are void";
        EXPECT_EQ(told, 1u) << "only the range the file still holds was read";
    }
}
