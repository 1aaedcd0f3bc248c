/*
 * Checks that the fixed version of a PE image is read correctly from well-formed 32-bit and 64-bit
 * images, and that damaged ones yield either nothing or a value without a read outside the buffer.
 * Images come from a builder that also reports where its headers and resource structures lie, so a
 * test can patch one field at a known offset. The first two tests go through files on disk; the
 * later ones hand byte vectors straight to the parser.
 */
#include <gtest/gtest.h>

#include <random>

#include "support/PeImageWriter.h"
#include "platform/FileVersion.h"
#include "support/TestEnvironment.h"

using namespace Velmora::TestSupport;
using Velmora::Platform::FixedFileVersion;
using Velmora::Platform::ParseFixedFileVersion;
using Velmora::Platform::ReadFixedFileVersion;

namespace {

// Parses from memory, so thousands of variants need no file. For an empty vector the size is 0 and
// the pointer may be null, so the parser has to judge by the size before it reads.
std::optional<FixedFileVersion> Parse(const std::vector<unsigned char>& bytes) {
    return ParseFixedFileVersion(bytes.data(), bytes.size());
}

}  // namespace

TEST(FileVersion, ReadsTheFixedFileVersionOf32And64BitImages) {
    TempDir dir;
    for (const bool is64 : {false, true}) {
        PeImageOptions options;
        options.is64 = is64;
        // 300 does not fit in one byte and 65535 fills 16 bits, so a part that is cut, swapped or
        // spilling into its neighbour shows up.
        options.version[0] = 300;
        options.version[1] = 1;
        options.version[2] = 65535;
        options.version[3] = 852;
        const auto path = dir / (is64 ? "tool64.exe" : "tool32.exe");
        WritePeImage(path, options);
        const auto version = ReadFixedFileVersion(path.string());
        ASSERT_TRUE(version) << (is64 ? "PE32+" : "PE32");
        // Two 16-bit parts share a word, the earlier one in the high half: 300 * 65536 + 1 =
        // 19660801.
        EXPECT_EQ(version->fileVersionMS, 300u << 16 | 1u);
        EXPECT_EQ(version->fileVersionLS, 65535u << 16 | 852u);
    }
}

TEST(FileVersion, FilesWithoutAVersionResourceReadAsNone) {
    TempDir dir;
    PeImageOptions noVersion;
    noVersion.withVersionResource = false;
    WritePeImage(dir / "noversion.exe", noVersion);
    WriteFile(dir / "text.exe", "MZ but nothing else of an image");
    WriteFile(dir / "empty.exe", "");
    boost::filesystem::create_directory(dir / "folder.exe");
    for (const char* name : {"noversion.exe", "text.exe", "empty.exe", "folder.exe", "missing.exe"})
        EXPECT_FALSE(ReadFixedFileVersion((dir / name).string())) << name;
}

TEST(FileVersion, HostileHeaderValuesReadAsNone) {
    const PeImage good = BuildPeImage();
    // Without this baseline, the cases expecting nothing could pass merely because the unpatched
    // image did not parse.
    ASSERT_TRUE(Parse(good.bytes));
    struct Case {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        bool wide;  // 32-bit field, else 16-bit
        bool stillReads = false;  // harmless: every byte actually read lies inside the file
    };
    const std::size_t coff = good.peOffset + 4;
    // In a PE32 optional header the directory count is at 92 and the 8-byte entries start at 96;
    // resources are entry 2, hence 16 bytes further, at 112.
    const std::size_t dir = good.optionalHeaderOffset + 92 + 4 + 16;  // resource data directory
    // Section headers are 40 bytes long, so this is the second one; its raw size is at +16 and its
    // raw data pointer at +20.
    const std::size_t rsrcSection = good.sectionTableOffset + 40;
    // In resource entries the high bit marks a subdirectory and the other 31 bits are the offset:
    // 0x20 therefore reads as data, and 0x80000000 | 0x38 leads back to the directory at 0x38. A
    // version block needs 6 header bytes, 32 for the key, 2 of padding and 52 of fixed info, 92
    // together, so lengths of 60 and 40 are too short.
    const Case cases[] = {
        {"no MZ", 0, 0x5A4E, false},
        {"PE offset far beyond the end", 0x3C, 0xFFFFFFF0u, true},
        {"PE offset just before the end", 0x3C, static_cast<std::uint32_t>(good.bytes.size() - 2), true},
        {"no PE signature", good.peOffset, 0x00004550 ^ 1, true},
        {"no sections", coff + 2, 0, false},
        {"65535 sections", coff + 2, 0xFFFF, false},
        {"optional header larger than the file", coff + 16, 0xFFFF, false},
        {"optional header too small for the directories", coff + 16, 100, false},
        {"unknown optional header magic", good.optionalHeaderOffset, 0x107, false},
        {"two data directories only", good.optionalHeaderOffset + 92, 2, true},
        {"resource directory outside every section", dir, 0x90000000u, true},
        {"resource size wraps", dir + 4, 0xFFFFFFFFu, true, true},
        {"resource section raw data beyond the file", rsrcSection + 20, 0x7FFFFFF0u, true},
        {"resource section raw size beyond the file", rsrcSection + 16, 0x7FFFFFF0u, true, true},
        {"65535 id entries, version found first", good.resourceOffset + 14, 0xFFFF, false, true},
        {"no RT_VERSION type", good.resourceOffset + 24, 17, true},
        {"version type is data, not a directory", good.resourceOffset + 28, 0x20, true},
        {"subdirectory offset beyond the tree", good.resourceOffset + 28, 0x8FFFFFF0u, true},
        {"language entry is a directory (loop)", good.resourceOffset + 0x38 + 20, 0x80000000u | 0x38, true},
        {"data entry beyond the tree", good.resourceOffset + 0x38 + 20, 0x7FFFFFF0u, true},
        {"data beyond the section", good.dataEntryOffset, 0x2000 + 0x1000, true},
        {"data size of 4 GiB", good.dataEntryOffset + 4, 0xFFFFFFFFu, true},
        {"data size too small for the fixed info", good.dataEntryOffset + 4, 60, true},
        {"block length larger than the data", good.versionBlockOffset, 0xFFFF, false},
        {"block length too small", good.versionBlockOffset, 40, false},
        {"no fixed info value", good.versionBlockOffset + 2, 0, false},
        {"wrong key", good.versionBlockOffset + 6, 'W', false},
        {"wrong signature", good.fixedInfoOffset, 0xFEEF04BC, true},
    };
    // Patches go into a fresh copy, so that one case's damage cannot decide the next.
    for (const auto& c : cases) {
        std::vector<unsigned char> bytes = good.bytes;
        if (c.wide) {
            PutU32(bytes, c.at, c.value);
        } else {
            PutU16(bytes, c.at, static_cast<std::uint16_t>(c.value));
        }
        // A patch must overwrite bytes in place; a changed size would mean the offset missed the
        // intended field.
        ASSERT_EQ(bytes.size(), good.bytes.size()) << c.what;
        EXPECT_EQ(Parse(bytes).has_value(), c.stillReads) << c.what;
    }
    // A directory claiming 65535 entries without RT_VERSION: the walk stops at the tree's end.
    std::vector<unsigned char> bytes = good.bytes;
    PutU16(bytes, good.resourceOffset + 14, 0xFFFF);
    // RT_VERSION is 16, so with 17 no entry matches and the inflated count really drives the walk,
    // unlike in the table, where the match comes first.
    PutU32(bytes, good.resourceOffset + 24, 17);
    EXPECT_FALSE(Parse(bytes));
}

TEST(FileVersion, EveryTruncationAndSingleByteCorruptionIsSafe) {
    // Run under the address sanitizer build, an out-of-bounds read here fails the test run.
    for (const bool is64 : {false, true}) {
        PeImageOptions options;
        options.is64 = is64;
        const PeImage good = BuildPeImage(options);
        // The full length is left out because it parses. Losing just the last byte must already
        // give nothing, so the built image may not end in bytes the parser can do without.
        for (std::size_t length = 0; length < good.bytes.size(); ++length) {
            const std::vector<unsigned char> cut(good.bytes.begin(), good.bytes.begin() + length);
            EXPECT_FALSE(Parse(cut)) << "truncated to " << length;
        }
        std::size_t stillRead = 0;
        for (std::size_t at = 0; at < good.bytes.size(); ++at) {
            for (const unsigned char value : {0x00, 0xFF, 0x80}) {
                std::vector<unsigned char> bytes = good.bytes;
                bytes[at] = value;
                if (Parse(bytes)) ++stillRead;
            }
        }
        // Padding and unused fields do not matter; the parse must simply never go astray.
        EXPECT_GT(stillRead, 0u);
    }
    // Random images: whatever the bytes, the answer is a value or nothing.
    std::mt19937 random(12345);
    const PeImage good = BuildPeImage();
    for (int round = 0; round < 2000; ++round) {
        std::vector<unsigned char> bytes = good.bytes;
        // Gives 1 to 8 replacements. Positions may repeat and a new byte may equal the old one, so
        // no particular result is expected; the fixed seed makes a failing round repeatable.
        const int flips = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<unsigned char>(random());
        (void)Parse(bytes);
    }
}
