// Fuzz target: the ZIP extractor on an archive held in memory, unpacking into a fresh folder
// beside a sibling folder that must stay empty. Besides sanitizer findings, the target aborts
// when anything was written outside the target, when a symbolic link appears inside it, or when
// the unpacked bytes pass the limits.

#include <boost/filesystem/operations.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzSupport.h"
#include "install/ZipExtractor.h"

namespace fs = boost::filesystem;
using Velmora::UpdateManager::ZipLimits;

namespace {

// Small limits keep each input fast; the checks are the same at any size.
const ZipLimits kLimits{1000, 100, 1u << 20};

fs::path& Root() {
    static fs::path root;
    return root;
}

[[noreturn]] void Violated(const char* what) {
    std::fprintf(stderr, "zip_extract: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Root() = Velmora::Fuzz::PrepareEnvironment() / "zip";
    fs::create_directories(Root() / "outside");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path target = Root() / "target" / "sub";
    // Made beforehand: an archive refused before anything is written leaves no target behind.
    fs::create_directories(target);
    Velmora::UpdateManager::ExtractZip(reinterpret_cast<const char*>(data), size, target.string(), kLimits);

    std::uint64_t bytes = 0;
    for (fs::recursive_directory_iterator it(target), end; it != end; ++it) {
        const fs::file_status status = fs::symlink_status(it->path());
        if (fs::is_symlink(status)) Violated("a symbolic link was made");
        if (fs::is_regular_file(status)) bytes += fs::file_size(it->path());
    }
    if (bytes > size * kLimits.bytesPerArchiveByte + kLimits.extraBytes) Violated("unpacked past the limits");
    if (!fs::is_empty(Root() / "outside")) Violated("written outside the target");
    for (fs::directory_iterator it(Root() / "target"), end; it != end; ++it) {
        if (it->path().filename() != "sub") Violated("written beside the target");
    }
    // Folders may have lost their owner's rights: give them back before removing.
    for (fs::recursive_directory_iterator it(target), end; it != end; ++it) {
        if (fs::is_directory(fs::symlink_status(it->path()))) fs::permissions(it->path(), fs::owner_all | fs::add_perms);
    }
    fs::remove_all(Root() / "target");
    return 0;
}
