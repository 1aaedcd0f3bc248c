#pragma once
// The request handed to BackgroundDownloader::Start (copied by the downloader), and the status
// values of a download as the downloader publishes them.

#include <cstdint>
#include <string>

namespace Velmora::UpdateManager {

struct DownloadInfo {
    std::string url;            // "http://" or "https://" URL, possibly without a scheme
    std::string destination;    // full path of the file to write (narrow form)
    std::string checksum;       // expected MD5, hexadecimal (any case); empty when unknown
    std::string sha256;         // expected SHA-256, hexadecimal (any case); empty = not checked
    std::int64_t expectedSize = 0;    // size announced by the product description
    std::int64_t downloadedSize = 0;  // bytes already on disk according to the caller
};

enum class DownloadStatus : std::int32_t {
    Idle = 0,
    Downloading = 1,
    Interrupted = 2,
    Paused = 3,
    Completed = 4,
    Failed = 5,
};

}  // namespace Velmora::UpdateManager
