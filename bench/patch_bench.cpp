// Measures the application of a delta update's patch on its own, as the downloader does it
// (PatchDecoder into a mapped file, MD5 and SHA-256 taken in the same pass), for
// bench/delta_update_bench.sh. Prints one line of key=value figures; the peak anonymous memory is
// RssAnon sampled every 2 ms while the patch is applied.
//
//   patch_bench BASE PATCH RESULT SIZE

#include <atomic>
#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "ProcessFigures.h"
#include "download/BlockHasher.h"
#include "download/PatchDecoder.h"
#include "platform/FileAccess.h"
#include "platform/SecureFile.h"

using namespace Velmora::UpdateManager;
namespace Platform = Velmora::Platform;
using Velmora::Bench::CpuSeconds;
using Velmora::Bench::PeakResidentKb;
using Velmora::Bench::SecondsSince;

namespace {

// RssAnon of this process in KiB, from /proc/self/status.
long AnonymousKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
    }
    return -1;
}

int Apply(const std::string& basePath, const std::string& patchPath, const std::string& resultPath,
          std::int64_t size) {
    std::int64_t baseSize = 0;
    std::int64_t patchSize = 0;
    Platform::FileHandle base = Platform::OpenRegularFile(basePath, baseSize);
    Platform::FileHandle patch = Platform::OpenRegularFile(patchPath, patchSize);
    if (!base.IsOpen() || !patch.IsOpen()) {
        std::fprintf(stderr, "patch_bench: cannot open the base or the patch\n");
        return 2;
    }
    boost::filesystem::remove(resultPath);
    Platform::FileIdentity identity;
    Platform::FileHandle result = Platform::CreateNewFile(resultPath, identity);

    std::atomic<bool> done{false};
    std::atomic<long> peakAnonymous{AnonymousKb()};
    std::thread sampler([&] {
        while (!done) {
            const long now = AnonymousKb();
            if (now > peakAnonymous) peakAnonymous = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    BlockHasher hasher(true, true);
    const PatchDecoder::Outcome outcome =
        PatchDecoder(base, baseSize, patch, patchSize).DecodeInto(result, size, hasher, [](std::int64_t) { return true; });
    const double seconds = SecondsSince(start);
    done = true;
    sampler.join();
    result.Close();
    base.Close();
    patch.Close();

    const bool complete = outcome.end == PatchDecoder::Outcome::End::Complete;
    std::printf("status=%s seconds=%.3f cpu=%.3f maxrss_kb=%ld anon_kb=%ld md5=%s sha256=%s%s%s\n",
                complete ? "Complete" : "Failed", seconds, CpuSeconds(), PeakResidentKb(), peakAnonymous.load(),
                outcome.digests.md5.c_str(), outcome.digests.sha256.c_str(), complete ? "" : " error=",
                outcome.error.c_str());
    return complete ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5) return Apply(argv[1], argv[2], argv[3], std::stoll(argv[4]));
    std::fprintf(stderr, "usage: patch_bench BASE PATCH RESULT SIZE\n");
    return 2;
}
