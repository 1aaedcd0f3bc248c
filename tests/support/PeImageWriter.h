#pragma once
// Test fixtures: small Windows program images (PE32 or PE32+) built byte by byte, with a ".text"
// section and a ".rsrc" section whose resource tree holds one RT_VERSION resource
// (VS_VERSION_INFO with a VS_FIXEDFILEINFO). The image ends where the version block ends, so any
// truncation cuts into it. Offsets of the parts are returned so tests can corrupt them.

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <vector>

namespace Velmora::TestSupport {

struct PeImageOptions {
    bool is64 = false;
    std::uint16_t version[4] = {1, 6, 2, 852};  // file version a.b.c.d
    bool withVersionResource = true;            // false: only an RT_ICON type in the tree
};

struct PeImage {
    std::vector<unsigned char> bytes;
    std::size_t peOffset = 0;            // "PE\0\0"
    std::size_t optionalHeaderOffset = 0;
    std::size_t sectionTableOffset = 0;
    std::size_t resourceOffset = 0;      // file offset of the resource section's data
    std::size_t dataEntryOffset = 0;     // IMAGE_RESOURCE_DATA_ENTRY of the version resource
    std::size_t versionBlockOffset = 0;  // VS_VERSIONINFO
    std::size_t fixedInfoOffset = 0;     // VS_FIXEDFILEINFO (its signature)
};

PeImage BuildPeImage(const PeImageOptions& options = {});
void WriteBytes(const boost::filesystem::path& path, const std::vector<unsigned char>& bytes);
// Writes BuildPeImage(options) to `path`.
void WritePeImage(const boost::filesystem::path& path, const PeImageOptions& options = {});

void PutU16(std::vector<unsigned char>& bytes, std::size_t at, std::uint16_t value);
void PutU32(std::vector<unsigned char>& bytes, std::size_t at, std::uint32_t value);

}  // namespace Velmora::TestSupport
