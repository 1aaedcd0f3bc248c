/*
 * Follows the chain of offsets in a PE image from the DOS header to the fixed part of its version
 * resource, and takes the two version words from there. The headers yield the section list and the
 * place of the resource section; three directory lookups then lead to a data entry, whose block is
 * read whole and checked before its version is taken. Bytes come through a PeByteSource, so the
 * same walk serves a buffer or a file. A failed read or check ends it with an empty result.
 */
#include "platform/FileVersion_all.h"

#include <cstring>
#include <vector>

// The PE/COFF reader, the same on every platform.

namespace Velmora::Platform {
namespace {

constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr std::uint32_t kVersionResourceType = 16;  // RT_VERSION
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000u;
constexpr std::size_t kFixedFileInfoSize = 52;
// A version resource is a few kilobytes; anything far larger is not one we will read.
constexpr std::uint32_t kMaxVersionResourceSize = 1024 * 1024;
constexpr std::uint16_t kMaxSections = 96;  // the image format's own limit

// Reads from the caller's buffer, which is not copied and so must outlive this object.
class MemorySource : public PeByteSource {
public:
    MemorySource(const unsigned char* data, std::size_t size) : m_data(data), m_size(size) {}
    bool Read(std::uint64_t offset, void* out, std::size_t count) override {
        // The offset is compared first, so the subtraction cannot wrap: with 100 bytes, offset 90
        // and count 20 fails because 20 > 10.
        if (offset > m_size || count > m_size - offset) return false;
        if (count != 0) std::memcpy(out, m_data + offset, count);
        return true;
    }

private:
    const unsigned char* m_data;
    std::size_t m_size;
};

std::uint16_t U16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Each byte is widened before its shift, since a top byte of 0x80 or more shifted by 24 would not
// fit an int.
std::uint32_t U32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

struct Section {
    std::uint32_t virtualAddress;
    std::uint32_t rawSize;
    std::uint32_t rawOffset;
};

// File offset of `count` bytes at relative virtual address `rva`, when they all lie in the
// file data of one section.
std::optional<std::uint64_t> RvaToOffset(const std::vector<Section>& sections, std::uint64_t rva,
                                         std::uint64_t count) {
    // With a section at address 0x3000, raw size 0x200 and raw offset 0x1000, address 0x3010 gives
    // 0x1010. An address beyond one section's file data is tried against the next section, and the
    // 64-bit sums cannot wrap.
    for (const auto& s : sections) {
        if (rva < s.virtualAddress) continue;
        const std::uint64_t delta = rva - s.virtualAddress;
        if (delta + count <= s.rawSize) return static_cast<std::uint64_t>(s.rawOffset) + delta;
    }
    return std::nullopt;
}

// Reads one resource directory at `offset` (relative to the resource section) and answers the
// OffsetToData of the entry with `id`, or of the first entry when `id` is empty.
std::optional<std::uint32_t> FindDirectoryEntry(PeByteSource& source, const std::vector<Section>& sections,
                                                std::uint32_t resourceRva, std::uint32_t resourceSize,
                                                std::uint32_t offset, std::optional<std::uint32_t> id) {
    if (offset > resourceSize || resourceSize - offset < 16) return std::nullopt;
    const auto dirOffset = RvaToOffset(sections, std::uint64_t{resourceRva} + offset, 16);
    unsigned char dir[16];
    if (!dirOffset || !source.Read(*dirOffset, dir, sizeof dir)) return std::nullopt;
    // Entries with string names are counted at 12 and those with numeric ids at 14; they follow
    // the header as one array, so one loop covers both.
    const std::uint32_t entries = static_cast<std::uint32_t>(U16(dir + 12)) + U16(dir + 14);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint64_t entryRel = static_cast<std::uint64_t>(offset) + 16 + 8ull * i;
        if (entryRel + 8 > resourceSize) return std::nullopt;
        const auto entryOffset = RvaToOffset(sections, resourceRva + entryRel, 8);
        unsigned char entry[8];
        if (!entryOffset || !source.Read(*entryOffset, entry, sizeof entry)) return std::nullopt;
        const std::uint32_t name = U32(entry);
        // The high bit of the name field marks a string name, which cannot match an id. The
        // returned value keeps its own high bit, which tells the caller a subdirectory from a
        // leaf.
        if (!id || ((name & kSubdirectoryFlag) == 0 && name == *id)) return U32(entry + 4);
    }
    return std::nullopt;
}

}  // namespace

std::optional<FixedFileVersion> ParsePeFixedFileVersion(PeByteSource& source) {
    unsigned char dos[64];
    if (!source.Read(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
    const std::uint64_t peOffset = U32(dos + 0x3C);

    unsigned char coff[24];
    if (!source.Read(peOffset, coff, sizeof coff) || std::memcmp(coff, "PE\0\0", 4) != 0) return std::nullopt;
    const std::uint16_t sectionCount = U16(coff + 4 + 2);
    const std::uint16_t optionalSize = U16(coff + 4 + 16);
    if (sectionCount == 0 || sectionCount > kMaxSections) return std::nullopt;

    std::vector<unsigned char> optional(optionalSize);
    if (optionalSize < 2 || !source.Read(peOffset + 24, optional.data(), optional.size())) return std::nullopt;
    std::size_t countAt = 0;
    switch (U16(optional.data())) {
        case 0x10B: countAt = 92; break;   // PE32
        case 0x20B: countAt = 108; break;  // PE32+
        default: return std::nullopt;
    }
    // Gives 112 for PE32 and 128 for PE32+, past the 4-byte directory count and two 8-byte
    // entries. The count must be at least 3 for the resource entry to exist.
    const std::size_t resourceEntryAt = countAt + 4 + 2 * 8;  // data directory 2: resources
    if (optional.size() < resourceEntryAt + 8 || U32(optional.data() + countAt) < 3) return std::nullopt;
    const std::uint32_t resourceRva = U32(optional.data() + resourceEntryAt);
    const std::uint32_t resourceSize = U32(optional.data() + resourceEntryAt + 4);
    if (resourceRva == 0 || resourceSize == 0) return std::nullopt;

    std::vector<Section> sections;
    const std::uint64_t sectionTable = peOffset + 24 + optionalSize;
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        unsigned char header[40];
        if (!source.Read(sectionTable + 40ull * i, header, sizeof header)) return std::nullopt;
        // The virtual size at 8 is left out, because only bytes present in the file can be read.
        sections.push_back(Section{U32(header + 12), U32(header + 16), U32(header + 20)});
    }

    // Type RT_VERSION, then the first name, then the first language: three levels, no deeper.
    const auto typeEntry = FindDirectoryEntry(source, sections, resourceRva, resourceSize, 0, kVersionResourceType);
    if (!typeEntry || (*typeEntry & kSubdirectoryFlag) == 0) return std::nullopt;
    const auto nameEntry = FindDirectoryEntry(source, sections, resourceRva, resourceSize,
                                              *typeEntry & ~kSubdirectoryFlag, std::nullopt);
    if (!nameEntry || (*nameEntry & kSubdirectoryFlag) == 0) return std::nullopt;
    const auto languageEntry = FindDirectoryEntry(source, sections, resourceRva, resourceSize,
                                                  *nameEntry & ~kSubdirectoryFlag, std::nullopt);
    // The third level must be a leaf, so here a set flag is the error. With the depth fixed,
    // directories that point at each other cannot cause an endless walk.
    if (!languageEntry || (*languageEntry & kSubdirectoryFlag) != 0) return std::nullopt;
    if (*languageEntry > resourceSize || resourceSize - *languageEntry < 16) return std::nullopt;

    const auto dataEntryOffset = RvaToOffset(sections, std::uint64_t{resourceRva} + *languageEntry, 16);
    unsigned char dataEntry[16];
    if (!dataEntryOffset || !source.Read(*dataEntryOffset, dataEntry, sizeof dataEntry)) return std::nullopt;
    // This address is relative to the image, unlike the directory offsets, which count from the
    // start of the resource section.
    const std::uint32_t dataRva = U32(dataEntry);
    const std::uint32_t dataSize = U32(dataEntry + 4);
    // Checked before the buffer is allocated, so a corrupt size cannot demand up to 4 GiB.
    if (dataSize > kMaxVersionResourceSize) return std::nullopt;
    const auto dataOffset = RvaToOffset(sections, dataRva, dataSize);
    std::vector<unsigned char> block(dataSize);
    if (!dataOffset || !source.Read(*dataOffset, block.data(), block.size())) return std::nullopt;

    // VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO", padding to 32 bits,
    // then VS_FIXEDFILEINFO.
    static const char kKey[] = "VS_VERSION_INFO";
    const std::size_t keyChars = sizeof kKey;  // with the terminating zero
    // 6 + 32 = 38 rounds up to 40, so the block needs at least 92 bytes.
    const std::size_t valueAt = (6 + 2 * keyChars + 3) & ~std::size_t{3};
    if (block.size() < valueAt + kFixedFileInfoSize) return std::nullopt;
    const std::size_t length = U16(block.data());
    if (length < valueAt + kFixedFileInfoSize || length > block.size()) return std::nullopt;
    if (U16(block.data() + 2) < kFixedFileInfoSize) return std::nullopt;
    for (std::size_t i = 0; i < keyChars; ++i) {
        if (U16(block.data() + 6 + 2 * i) != static_cast<unsigned char>(kKey[i])) return std::nullopt;
    }
    const unsigned char* fixed = block.data() + valueAt;
    if (U32(fixed) != kFixedFileInfoSignature) return std::nullopt;
    return FixedFileVersion{U32(fixed + 8), U32(fixed + 12)};
}

std::optional<FixedFileVersion> ParseFixedFileVersion(const unsigned char* data, std::size_t size) {
    MemorySource source(data, size);
    return ParsePeFixedFileVersion(source);
}

}  // namespace Velmora::Platform
