#pragma once
// Downloads one file on a worker task, resuming a partial file, and checks it by size, MD5 and
// (when asked) SHA-256, all taken from the bytes written in the same pass. Only files of its own
// are written (DownloadTarget): the download is "<destination>.part" until checked, then renamed
// to the destination; a checked download is handed over as a read-only descriptor of the very
// inode that was checked (TakeVerifiedFile). A partial file that cannot be the start of the
// release (as long as it or longer, or refused by the server with 416) is downloaded afresh from
// byte 0, once in the downloader's life (GetFreshStarts).
// Start/Stop and destruction run on the owner's thread and block while an earlier task ends;
// GetStatus/GetProgress may be read from any thread at any time; GetChecksum/GetSha256/
// GetExtension/TakeVerifiedFile only once GetStatus has answered Completed. Shared by the owner
// through a shared pointer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "download/BlockHasher.h"
#include "download/DownloadInfo.h"
#include "download/DownloadTarget.h"
#include "download/VerifiedFile.h"
#include "net/HttpConnection.h"

namespace Velmora::UpdateManager {

class BackgroundDownloader {
public:
    // A transfer that receives fewer than kSlowMinBytes in any kSlowWindow counts as interrupted.
    static constexpr std::chrono::milliseconds kSlowWindow{60000};
    static constexpr std::int64_t kSlowMinBytes = 1024;

    BackgroundDownloader();
    virtual ~BackgroundDownloader();
    BackgroundDownloader(const BackgroundDownloader&) = delete;
    BackgroundDownloader& operator=(const BackgroundDownloader&) = delete;

    // Stops any running task, then starts a new transfer of a copy of `info`. An error that the
    // previous task let escape is raised here. An "ftp:" URL starts nothing and ends as Failed.
    void Start(const DownloadInfo& info);
    // Asks the running task to stop after its current chunk and waits for it.
    void Stop();

    // Replaces the slow-transfer rule (kSlowWindow / kSlowMinBytes) for the next Start; lets tests
    // shorten the window.
    void SetSlowTransferLimit(std::chrono::milliseconds window, std::int64_t minBytes);

    DownloadStatus GetStatus() const { return m_status.load(); }
    // How often a partial file was given up for a download from byte 0 (at most once for a 416).
    int GetFreshStarts() const { return m_freshStarts.load(); }
    double GetProgress() const { return m_progress.load(); }
    const std::string& GetChecksum() const { return m_checksum; }
    const std::string& GetSha256() const { return m_sha256; }
    const std::string& GetExtension() const { return m_extension; }
    // The checked file held open read-only; null unless the last task ended Completed. Handed
    // over once.
    std::shared_ptr<const VerifiedFile> TakeVerifiedFile();

private:
    void HttpDownload(DownloadInfo info);
    DownloadStatus Transfer(const DownloadInfo& info, const DownloadTarget& target, const std::string& requestUrl, int fd,
                            std::int64_t offset);
    DownloadStatus VerifyDownload(const DownloadInfo& info, const DownloadTarget& target, int fd,
                                  const BlockHasher::Result& digests, std::int64_t written);
    // Empties the partial file (ours, open at `fd`) for a download from byte 0.
    void StartAfresh(int fd);
    void WaitForTask();

    std::future<void> m_task;
    std::atomic_flag m_keepRunning = ATOMIC_FLAG_INIT;
    std::atomic<double> m_progress{0.0};
    std::atomic<DownloadStatus> m_status{DownloadStatus::Idle};
    std::atomic<int> m_freshStarts{0};
    HttpConnection m_connection;
    std::int64_t m_downloadedSize = 0;
    std::int64_t m_expectedTotal = 0;
    std::string m_checksum;
    std::string m_sha256;
    std::string m_extension;
    std::shared_ptr<const VerifiedFile> m_verifiedFile;
    std::chrono::milliseconds m_slowWindow = kSlowWindow;
    std::int64_t m_slowMinBytes = kSlowMinBytes;
};

}  // namespace Velmora::UpdateManager
