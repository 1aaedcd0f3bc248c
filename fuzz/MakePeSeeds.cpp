// Writes the seed images of fuzz/corpus/pe_version/ (a PE32 and a PE32+ image with a version
// resource, and one without): fuzz_make_pe_seeds <folder>. Run by hand; the output is committed.

#include <boost/filesystem/operations.hpp>
#include <cstdio>

#include "support/PeImageWriter.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_pe_seeds <folder>\n");
        return 2;
    }
    namespace fs = boost::filesystem;
    using Velmora::TestSupport::PeImageOptions;
    using Velmora::TestSupport::WritePeImage;
    const fs::path folder(argv[1]);
    fs::create_directories(folder);

    PeImageOptions pe32;
    WritePeImage(folder / "pe32_version.exe", pe32);
    PeImageOptions pe64;
    pe64.is64 = true;
    pe64.version[0] = 10;
    pe64.version[1] = 0;
    pe64.version[2] = 19045;
    pe64.version[3] = 1;
    WritePeImage(folder / "pe64_version.exe", pe64);
    PeImageOptions noVersion;
    noVersion.withVersionResource = false;
    WritePeImage(folder / "pe32_icon_only.exe", noVersion);
    return 0;
}
