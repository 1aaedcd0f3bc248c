#pragma once
// The request handed to BackgroundDownloader::Start (copied by the downloader), and the status
// values of a download as the downloader publishes them.

#include <cstdint>
#include <optional>
#include <string>

#include "download/DownloadPatch.h"
#include "download/DownloadRelease.h"

namespace Velmora::UpdateManager {

struct DownloadInfo {
    std::string url;            // "http://" or "https://" URL, possibly without a scheme
    // Full path of the installer (narrow form); the download is written as destination + ".part"
    // and takes this name once checked. Which files there are the updater's: DownloadTarget.
    std::string destination;
    std::string checksum;       // expected MD5, hexadecimal (any case); empty when unknown
    std::string sha256;         // expected SHA-256, hexadecimal (any case); empty = not checked
    std::int64_t expectedSize = 0;    // size announced by the product description
    std::int64_t downloadedSize = 0;  // bytes already on disk according to the caller
    std::string version;        // the release's version (with the size and digests, what the file belongs to)
    std::string recordPath;     // the product's DownloadRecord; empty: nothing can be recorded
    // A delta update: the release is made from this patch and the product's base instead of
    // being downloaded whole (`url` then only names the release's file).
    std::optional<DownloadPatch> patch;
};

// The release `info` downloads.
inline DownloadRelease ReleaseOf(const DownloadInfo& info) {
    return DownloadRelease{info.version, info.expectedSize, info.checksum, info.sha256};
}

enum class DownloadStatus : std::int32_t {
    Idle = 0,
    Downloading = 1,
    Interrupted = 2,
    Paused = 3,
    Completed = 4,
    Failed = 5,
};

// Why the last transfer did not give a checked file, as far as the user can act on it.
enum class DownloadFailure : std::int32_t {
    None = 0,         // it did not fail, or for none of the reasons below
    Checks = 1,       // size, MD5 or SHA-256 are not the release's (or the server announced another size)
    NoSpace = 2,      // the disk is full
    ServerError = 3,  // the server answered with an HTTP error status
};

}  // namespace Velmora::UpdateManager
