#pragma once
// Downloads one file on a worker task, resuming a partial file, and checks it by size, MD5 and
// (when asked) SHA-256, all taken from the bytes written in the same pass. Only files of its own
// are written (DownloadTarget): the download is "<destination>.part" until checked, then renamed
// to the destination; a checked download is handed over as a read-only descriptor of the very
// inode that was checked (TakeVerifiedFile). A partial file that cannot be the start of the
// release (as long as it or longer, or refused by the server with 416) is downloaded afresh from
// byte 0, once in the downloader's life (GetFreshStarts).
// A delta update (DownloadInfo::patch) makes the release instead: the product's base is hashed
// again through its own descriptor, the patch is downloaded by the same rules as any file (into
// the base's folder, with its own size and SHA-256 checked), then applied to the base
// (PatchDecoder) into the same partial file a download writes, with the release's digests taken
// in the same pass, checked, renamed and handed over exactly like a download. Its progress runs
// over the patch's bytes, then over the applying. Any failure ends Failed with the reason
// (GetDeltaFailure), logged at info level only: the caller falls back to the whole release.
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

#include "common/LogLevel.h"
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
    // Why the last task ended Failed or Interrupted, when the user can be told (published with
    // the status, so it may be read from any thread once the status has changed).
    DownloadFailure GetFailure() const { return m_failure.load(); }
    // How often a partial file was given up for a download from byte 0 (at most once for a 416).
    int GetFreshStarts() const { return m_freshStarts.load(); }
    double GetProgress() const { return m_progress.load(); }
    const std::string& GetChecksum() const { return m_checksum; }
    const std::string& GetSha256() const { return m_sha256; }
    const std::string& GetExtension() const { return m_extension; }
    // Why the last delta update ended Failed ("base changed", "patch digest wrong", ...); empty
    // for any other end. Read once GetStatus has answered Failed.
    const std::string& GetDeltaFailure() const { return m_deltaFailure; }
    // The checked file held open read-only; null unless the last task ended Completed. Handed
    // over once.
    std::shared_ptr<const VerifiedFile> TakeVerifiedFile();

    // The share of a delta update's progress that its patch's download takes; the applying
    // takes the rest.
    static constexpr double kPatchShare = 0.9;

private:
    void HttpDownload(DownloadInfo info);
    // The file `info` names, downloaded (resumed where it can be) and checked.
    DownloadStatus WholeDownload(const DownloadInfo& info);
    // The release `info` names, made from its patch and the product's base.
    DownloadStatus DeltaDownload(const DownloadInfo& info);
    DownloadStatus ApplyPatch(const DownloadInfo& info, const Platform::FileHandle& base, std::int64_t baseSize,
                              const VerifiedFile& patch, const std::string& baseExtension);
    // Publishes the progress of the current part: `fraction` of it done.
    void SetProgress(double fraction);
    DownloadStatus Transfer(const DownloadInfo& info, const DownloadTarget& target, const std::string& requestUrl,
                            const Platform::FileHandle& file, std::int64_t offset);
    DownloadStatus VerifyDownload(const DownloadInfo& info, const DownloadTarget& target, const Platform::FileHandle& file,
                                  const BlockHasher::Result& digests, std::int64_t written);
    // Empties the partial file (ours, open as `file`) for a download from byte 0.
    void StartAfresh(const Platform::FileHandle& file);
    void WaitForTask();

    std::future<void> m_task;
    std::atomic_flag m_keepRunning = ATOMIC_FLAG_INIT;
    std::atomic<double> m_progress{0.0};
    std::atomic<DownloadStatus> m_status{DownloadStatus::Idle};
    std::atomic<DownloadFailure> m_failure{DownloadFailure::None};
    std::atomic<int> m_freshStarts{0};
    HttpConnection m_connection;
    // Stop is under way: whatever ends the transfer now, it is paused.
    std::atomic<bool> m_stopping{false};
    std::int64_t m_downloadedSize = 0;
    std::int64_t m_expectedTotal = 0;
    std::string m_checksum;
    std::string m_sha256;
    std::string m_extension;
    std::shared_ptr<const VerifiedFile> m_verifiedFile;
    std::string m_deltaFailure;
    // The level of the lines that tell why a transfer failed: info while a delta update runs
    // (its caller logs one warning for the fallback), error otherwise.
    LogLevel m_failureLevel = LogError;
    // Set when the last check of a file's size or digests failed.
    bool m_checksFailed = false;
    // Set when the file is not the release: its size or a digest the release states differs, or
    // the server announced or sent another size.
    bool m_notTheRelease = false;
    // Set when the last write into the file found the disk full.
    bool m_diskFull = false;
    // The HTTP status of the last answer that was not taken (404, ...); 0 when none.
    int m_refusedStatus = 0;
    // The part of the whole progress the current part covers.
    double m_progressFrom = 0.0;
    double m_progressSpan = 1.0;
    std::chrono::milliseconds m_slowWindow = kSlowWindow;
    std::int64_t m_slowMinBytes = kSlowMinBytes;
};

}  // namespace Velmora::UpdateManager
