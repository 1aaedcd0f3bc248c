// Fuzz target: a delta update's patch applied to its base, both taken from the input, into a
// release of a size the input states (up to 1 MiB). Input: 4 bytes of the release's size
// (little-endian, modulo 1 MiB + 1), 2 bytes of the base's length (little-endian), the base, then
// the patch. Besides sanitizer findings, the target aborts when the result file or the decoded
// count passes the release's size, or when an outcome that says complete did not make exactly
// that many bytes.

#include <boost/filesystem/operations.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzSupport.h"
#include "download/BlockHasher.h"
#include "download/PatchDecoder.h"
#include "platform/FileAccess.h"
#include "platform/SecureFile.h"

namespace fs = boost::filesystem;
using Velmora::UpdateManager::BlockHasher;
using Velmora::UpdateManager::PatchDecoder;
namespace Platform = Velmora::Platform;

namespace {

constexpr std::uint32_t kMaxRelease = 1u << 20;

fs::path& Root() {
    static fs::path root;
    return root;
}

[[noreturn]] void Violated(const char* what) {
    std::fprintf(stderr, "patch_decode: %s\n", what);
    std::abort();
}

Platform::FileHandle Open(const fs::path& path, std::int64_t& size) {
    Platform::FileHandle file = Platform::OpenRegularFile(path.string(), size);
    if (!file.IsOpen()) Violated("set-up: cannot open a file of the input");
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Root() = Velmora::Fuzz::PrepareEnvironment() / "patch";
    fs::create_directories(Root());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const std::uint32_t stated = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                                 static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    const std::int64_t releaseSize = stated % (kMaxRelease + 1);
    const std::size_t baseLength = std::min<std::size_t>(data[4] | data[5] << 8, size - 6);
    Velmora::Fuzz::WriteWholeFile(Root() / "base", data + 6, baseLength);
    Velmora::Fuzz::WriteWholeFile(Root() / "patch", data + 6 + baseLength, size - 6 - baseLength);
    fs::remove(Root() / "result");

    std::int64_t baseSize = 0;
    std::int64_t patchSize = 0;
    Platform::FileHandle base = Open(Root() / "base", baseSize);
    Platform::FileHandle patch = Open(Root() / "patch", patchSize);
    Platform::FileIdentity identity;
    Platform::FileHandle result = Platform::CreateNewFile((Root() / "result").string(), identity);
    BlockHasher hasher(true, false);
    const PatchDecoder::Outcome outcome =
        PatchDecoder(base, baseSize, patch, patchSize).DecodeInto(result, releaseSize, hasher, [](std::int64_t) {
            return true;
        });
    const std::int64_t resultSize = result.Size();
    result.Close();
    base.Close();
    patch.Close();

    if (resultSize > releaseSize) Violated("the result file passed the release's size");
    if (outcome.written > releaseSize || outcome.digests.bytes > releaseSize) Violated("decoded past the release's size");
    if (outcome.end == PatchDecoder::Outcome::End::Complete &&
        (outcome.written != releaseSize || outcome.digests.bytes != releaseSize || resultSize != releaseSize)) {
        Violated("a complete outcome without exactly the release's bytes");
    }
    return 0;
}
