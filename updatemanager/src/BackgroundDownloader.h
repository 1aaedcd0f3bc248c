#pragma once
// Downloads one file on a worker task, resuming a partial file, and checks it by size and MD5.
// Start/Stop and destruction run on the owner's thread and block while an earlier task ends;
// GetStatus/GetProgress may be read from any thread at any time; GetChecksum/GetExtension only
// once GetStatus has answered Completed. Shared by the owner through a shared pointer.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "DownloadInfo.h"
#include "HttpConnection.h"
#include "VerifiedFile.h"

namespace Velmora::UpdateManager {

class BackgroundDownloader {
public:
    BackgroundDownloader();
    virtual ~BackgroundDownloader();
    BackgroundDownloader(const BackgroundDownloader&) = delete;
    BackgroundDownloader& operator=(const BackgroundDownloader&) = delete;

    // Stops any running task, then starts a new transfer of a copy of `info`. An error that the
    // previous task let escape is raised here.
    void Start(const DownloadInfo& info);
    // Asks the running task to stop after its current chunk and waits for it.
    void Stop();

    DownloadStatus GetStatus() const { return m_status.load(); }
    double GetProgress() const { return m_progress.load(); }
    const std::string& GetChecksum() const { return m_checksum; }
    const std::string& GetExtension() const { return m_extension; }
    // Placeholders until the downloader hands over what it checked: no SHA-256, no open file.
    std::string GetSha256() const { return std::string(); }
    std::shared_ptr<const VerifiedFile> TakeVerifiedFile() { return nullptr; }

private:
    void HttpDownload(DownloadInfo info);
    DownloadStatus VerifyDownload(const DownloadInfo& info, const std::string& path);
    void WaitForTask();

    std::future<void> m_task;
    std::atomic_flag m_keepRunning = ATOMIC_FLAG_INIT;
    std::atomic<double> m_progress{0.0};
    std::atomic<DownloadStatus> m_status{DownloadStatus::Idle};
    HttpConnection m_connection;
    std::int64_t m_downloadedSize = 0;
    std::int64_t m_expectedTotal = 0;
    std::string m_checksum;
    std::string m_extension;
    // MD5 of the bytes written by a transfer that wrote the whole file in one pass from byte 0;
    // empty otherwise. Spares the verification a second read of the file.
    std::string m_streamedChecksum;
    std::int64_t m_streamedBytes = 0;
};

}  // namespace Velmora::UpdateManager
