/*
 * Lays out a two-section program image at fixed offsets, so the places it reports are the same for
 * each image of one bitness. The headers go into a zeroed block of 0x400 bytes, and the resource
 * tree is built in a buffer of its own. Once that buffer's size is known, the section header and
 * data directory are filled in and the buffer is appended. The Put helpers write little-endian
 * values and grow the buffer as needed.
 */
#include "support/PeImageWriter.h"

#include <fstream>
#include <stdexcept>

namespace Velmora::TestSupport {

// Growth fills with zeros, so fields that are skipped read as 0. Bytes past the written value are
// kept.
void PutU16(std::vector<unsigned char>& bytes, std::size_t at, std::uint16_t value) {
    if (bytes.size() < at + 2) bytes.resize(at + 2);
    bytes[at] = static_cast<unsigned char>(value & 0xFF);
    bytes[at + 1] = static_cast<unsigned char>(value >> 8);
}

void PutU32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value) {
    PutU16(bytes, at, static_cast<std::uint16_t>(value & 0xFFFF));
    PutU16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

// File layout: headers up to 0x200, an all-zero .text up to 0x400, then .rsrc to the end. The
// default options give 0x400 + 0xBC = 1212 bytes.
PeImage BuildPeImage(const PeImageOptions& options) {
    constexpr std::size_t kPeOffset = 0x80;
    constexpr std::uint32_t kTextRva = 0x1000, kTextRaw = 0x200, kTextSize = 0x200;
    constexpr std::uint32_t kRsrcRva = 0x2000, kRsrcRaw = 0x400;

    PeImage image;
    auto& b = image.bytes;
    b.assign(kRsrcRaw, 0);
    b[0] = 'M';
    b[1] = 'Z';
    // The DOS header's field at 0x3C leads readers to the PE signature.
    PutU32(b, 0x3C, kPeOffset);

    image.peOffset = kPeOffset;
    b[kPeOffset] = 'P';
    b[kPeOffset + 1] = 'E';
    PutU16(b, kPeOffset + 4, options.is64 ? 0x8664 : 0x14C);  // machine
    PutU16(b, kPeOffset + 6, 2);                              // sections
    // Both sizes leave room for 16 data directories of 8 bytes: 108 + 4 + 128 = 240 and 92 + 4 +
    // 128 = 224.
    const std::uint16_t optionalSize = options.is64 ? 240 : 224;
    PutU16(b, kPeOffset + 20, optionalSize);
    PutU16(b, kPeOffset + 22, 0x0102);  // executable image

    const std::size_t opt = kPeOffset + 24;
    image.optionalHeaderOffset = opt;
    PutU16(b, opt, options.is64 ? 0x20B : 0x10B);
    const std::size_t countAt = opt + (options.is64 ? 108 : 92);
    PutU32(b, countAt, 16);
    // The resource directory is the third one, so two 8-byte entries after the count are skipped.
    const std::size_t resourceDirectory = countAt + 4 + 2 * 8;

    const std::size_t sections = opt + optionalSize;
    image.sectionTableOffset = sections;
    const char text[8] = {'.', 't', 'e', 'x', 't', 0, 0, 0};
    const char rsrc[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        b[sections + i] = static_cast<unsigned char>(text[i]);
        b[sections + 40 + i] = static_cast<unsigned char>(rsrc[i]);
    }
    PutU32(b, sections + 8, kTextSize);
    PutU32(b, sections + 12, kTextRva);
    PutU32(b, sections + 16, kTextSize);
    PutU32(b, sections + 20, kTextRaw);

    // Resource tree: type directory (RT_ICON, then RT_VERSION) -> name 1 -> language 0x409.
    std::vector<unsigned char> r;
    // Each directory has a 16-byte header, with its entry counts at 12 and 14, followed by 8-byte
    // entries. Two type entries end at 0x20, where the name directory starts; its one entry ends
    // at 0x38, where the language directory starts.
    PutU16(r, 12, 0);                                       // named entries
    PutU16(r, 14, options.withVersionResource ? 2 : 1);     // id entries
    PutU32(r, 16, 3);                                       // RT_ICON
    // The high bit marks an offset to another directory, counted from the section's start. Both
    // types share the subtree at 0x20, so without RT_VERSION the block is still there but is
    // reached only as an icon.
    PutU32(r, 20, 0x80000000u | 0x20);
    if (options.withVersionResource) {
        PutU32(r, 24, 16);                                  // RT_VERSION
        PutU32(r, 28, 0x80000000u | 0x20);
    }
    PutU16(r, 0x20 + 14, 1);
    PutU32(r, 0x20 + 16, 1);
    PutU32(r, 0x20 + 20, 0x80000000u | 0x38);
    PutU16(r, 0x38 + 14, 1);
    PutU32(r, 0x38 + 16, 0x409);
    PutU32(r, 0x38 + 20, 0x50);
    const std::uint32_t blockAt = 0x60;
    constexpr std::uint16_t kBlockLength = 40 + 52;
    // Unlike the directory offsets, this is an address in the loaded image: 0x2060, which is file
    // offset 0x2060 - 0x2000 + 0x400 = 0x460.
    PutU32(r, 0x50, kRsrcRva + blockAt);
    PutU32(r, 0x54, kBlockLength);

    PutU16(r, blockAt, kBlockLength);
    PutU16(r, blockAt + 2, 52);
    PutU16(r, blockAt + 4, 0);
    const char key[] = "VS_VERSION_INFO";
    // sizeof counts the terminator, so 16 UTF-16 units take 32 bytes. With the 6-byte header that
    // makes 38, and two zero bytes align the fixed info at 40.
    for (std::size_t i = 0; i < sizeof key; ++i) PutU16(r, blockAt + 6 + 2 * i, static_cast<unsigned char>(key[i]));
    const std::size_t fixed = blockAt + 40;
    PutU32(r, fixed, 0xFEEF04BD);
    PutU32(r, fixed + 4, 0x00010000);
    PutU32(r, fixed + 8, static_cast<std::uint32_t>(options.version[0]) << 16 | options.version[1]);
    PutU32(r, fixed + 12, static_cast<std::uint32_t>(options.version[2]) << 16 | options.version[3]);
    PutU32(r, fixed + 16, static_cast<std::uint32_t>(options.version[0]) << 16 | options.version[1]);
    PutU32(r, fixed + 20, static_cast<std::uint32_t>(options.version[2]) << 16 | options.version[3]);
    PutU32(r, fixed + 28, 0);
    PutU32(r, fixed + 32, 0x00040004);  // VOS_NT_WINDOWS32
    PutU32(r, fixed + 36, 1);           // VFT_APP
    // Adds the zero fields after the file type, so the structure has its full 52 bytes.
    r.resize(fixed + 52);

    PutU32(b, sections + 40 + 8, static_cast<std::uint32_t>(r.size()));
    PutU32(b, sections + 40 + 12, kRsrcRva);
    PutU32(b, sections + 40 + 16, static_cast<std::uint32_t>(r.size()));
    PutU32(b, sections + 40 + 20, kRsrcRaw);
    PutU32(b, resourceDirectory, kRsrcRva);
    PutU32(b, resourceDirectory + 4, static_cast<std::uint32_t>(r.size()));

    image.resourceOffset = kRsrcRaw;
    image.dataEntryOffset = kRsrcRaw + 0x50;
    image.versionBlockOffset = kRsrcRaw + blockAt;
    image.fixedInfoOffset = kRsrcRaw + fixed;
    // The headers must not have grown past 0x400 bytes, or the section would no longer start at
    // kRsrcRaw.
    b.insert(b.end(), r.begin(), r.end());
    return image;
}

void WriteBytes(const boost::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also leaves the stream in a failed state, so this check covers it too.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void WritePeImage(const boost::filesystem::path& path, const PeImageOptions& options) {
    WriteBytes(path, BuildPeImage(options).bytes);
}

}  // namespace Velmora::TestSupport
