// Measures the background downloader (download + size + MD5 check, and SHA-256 when given) and
// ComputeFileChecksum on their own, for bench/download_bench.sh. Prints one line of key=value
// figures per run.
//
//   download_bench download URL DESTINATION CHECKSUM SIZE [SHA256]
//   download_bench checksum FILE

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ProcessFigures.h"
#include "download/BackgroundDownloader.h"
#include "download/FileChecksum.h"

using namespace Velmora::UpdateManager;
using Velmora::Bench::CpuSeconds;
using Velmora::Bench::PeakResidentKb;
using Velmora::Bench::SecondsSince;

namespace {

int Download(const std::string& url, const std::string& destination, const std::string& checksum,
             std::int64_t size, const std::string& sha256) {
    DownloadInfo info;
    info.url = url;
    info.destination = destination;
    info.checksum = checksum;
    info.sha256 = sha256;
    info.expectedSize = size;
    BackgroundDownloader downloader;
    const auto start = std::chrono::steady_clock::now();
    downloader.Start(info);
    DownloadStatus status = downloader.GetStatus();
    while (status == DownloadStatus::Idle || status == DownloadStatus::Downloading) {
        // The window polls every 50 ms; 5 ms keeps the measured end close without costing CPU.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        status = downloader.GetStatus();
    }
    const double seconds = SecondsSince(start);
    downloader.Stop();
    std::printf("status=%s seconds=%.3f cpu=%.3f maxrss_kb=%ld checksum=%s sha256=%s\n",
                status == DownloadStatus::Completed ? "Completed" : "NotCompleted", seconds, CpuSeconds(),
                PeakResidentKb(), downloader.GetChecksum().c_str(), downloader.GetSha256().c_str());
    return status == DownloadStatus::Completed ? 0 : 1;
}

int Checksum(const std::string& file) {
    const auto start = std::chrono::steady_clock::now();
    const std::string checksum = ComputeFileChecksum(file);
    std::printf("seconds=%.3f cpu=%.3f checksum=%s\n", SecondsSince(start), CpuSeconds(), checksum.c_str());
    return checksum.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "download" && (argc == 6 || argc == 7)) {
        return Download(argv[2], argv[3], argv[4], std::stoll(argv[5]), argc == 7 ? argv[6] : "");
    }
    if (mode == "checksum" && argc == 3) return Checksum(argv[2]);
    std::fprintf(stderr, "usage: download_bench download URL DESTINATION CHECKSUM SIZE [SHA256]\n"
                         "       download_bench checksum FILE\n");
    return 2;
}
