#include "download/BackgroundDownloader.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/path.hpp>
#include <cstring>
#include <system_error>

#include "common/Exception.h"
#include "common/Log.h"
#include "common/LogText.h"
#include "common/TerminalText.h"
#include "common/Timing.h"
#include "download/BaseCache.h"
#include "download/BodyWriter.h"
#include "download/Digest.h"
#include "download/DownloadName.h"
#include "download/DownloadRecord.h"
#include "download/PatchDecoder.h"
#include "net/UrlHost.h"
#include "platform/SecureFile.h"
#include "platform/WakeSignal.h"

namespace fs = boost::filesystem;
namespace Platform = Velmora::Platform;

namespace Velmora::UpdateManager {
namespace {

const char* const kChannel = "download";
constexpr std::int64_t kResumeOverlap = DownloadTarget::kResumeOverlap;

// An end that leaves little on disk is not worth resuming.
DownloadStatus InterruptedOrFailed(std::int64_t onDisk) {
    return onDisk > kResumeOverlap ? DownloadStatus::Interrupted : DownloadStatus::Failed;
}

}  // namespace

BackgroundDownloader::BackgroundDownloader() = default;

BackgroundDownloader::~BackgroundDownloader() {
    try {
        Stop();
    } catch (const std::exception& error) {
        VELMORA_LOG(kChannel, LogError, "Download task failed: " << ErrorText(error));
    }
}

void BackgroundDownloader::WaitForTask() {
    if (m_task.valid()) m_task.get();
}

void BackgroundDownloader::Start(const DownloadInfo& info) {
    m_keepRunning.clear();
    WaitForTask();

    DownloadInfo copy = info;
    // Only a regular file counts as a partial download; a link at the name is never followed.
    const DownloadTarget target(copy.destination, copy.recordPath, ReleaseOf(copy));
    const std::int64_t onDisk = Platform::RegularFileSize(target.PartialPath().string());
    if (onDisk >= 0) copy.downloadedSize = onDisk;

    m_verifiedFile.reset();
    m_status = DownloadStatus::Idle;
    m_keepRunning.test_and_set();
    if (boost::algorithm::istarts_with(copy.url, "ftp:")) {
        // Only HTTP(S) downloads exist: an FTP link is a download error, not a wait for nothing.
        VELMORA_LOG(kChannel, LogError, "Unsupported download URL " << UrlForLog(copy.url));
        m_status = DownloadStatus::Failed;
        return;
    }
    m_task = std::async(std::launch::async, [this, copy] { HttpDownload(copy); });
}

void BackgroundDownloader::Stop() {
    m_keepRunning.clear();
    // A read waiting on a silent server would hold the stop for the socket timeout.
    m_stopping = true;
    m_connection.Interrupt();
    WaitForTask();
    m_connection.ClearInterrupt();
    m_stopping = false;
}

void BackgroundDownloader::SetSlowTransferLimit(std::chrono::milliseconds window, std::int64_t minBytes) {
    m_slowWindow = window;
    m_slowMinBytes = minBytes;
}

std::shared_ptr<const VerifiedFile> BackgroundDownloader::TakeVerifiedFile() { return std::move(m_verifiedFile); }

void BackgroundDownloader::HttpDownload(DownloadInfo info) {
    m_checksum.clear();
    m_sha256.clear();
    m_deltaFailure.clear();
    const DownloadStatus result = info.patch ? DeltaDownload(info) : WholeDownload(info);
    DownloadFailure failure = DownloadFailure::None;
    if (result == DownloadStatus::Failed || result == DownloadStatus::Interrupted) {
        if (m_notTheRelease) {
            failure = DownloadFailure::Checks;
        } else if (m_diskFull) {
            failure = DownloadFailure::NoSpace;
        } else if (m_refusedStatus >= 400) {
            failure = DownloadFailure::ServerError;
        }
    }
    m_failure = failure;
    m_status = result;
    // The owner's loop polls at once rather than at its next period.
    Platform::WakeSignal::Raise();
}

void BackgroundDownloader::SetProgress(double fraction) { m_progress = m_progressFrom + m_progressSpan * fraction; }

DownloadStatus BackgroundDownloader::WholeDownload(const DownloadInfo& info) {
    std::string url = info.url;
    if (!boost::algorithm::istarts_with(url, "http")) url = "http://" + url;
    const std::string path = fs::path(info.destination).string();
    VELMORA_LOG(kChannel, LogInfo,
                "HttpDownload Start " << UrlForLog(info.url) << " -> " << QuotedPath(path)
                                      << " (expected size: " << info.expectedSize << ", checksum: " << info.checksum << ")");
    m_checksFailed = false;
    m_notTheRelease = false;
    m_diskFull = false;
    m_refusedStatus = 0;
    // A count left by the run before (a patch applied or not) says nothing of this file.
    m_downloadedSize = 0;

    const DownloadTarget target(info.destination, info.recordPath, ReleaseOf(info));
    Platform::FileHandle file;
    DownloadStatus result = DownloadStatus::Failed;
    try {
        Poco::URI uri(url);
        if (uri.getScheme().empty()) uri.setScheme("http");
        // A bad URL makes no file: refused before the partial file is opened.
        if (!UrlHost::IsValid(uri.getHost())) throw Poco::SyntaxException("Bad host in URL", EscapeControls(uri.getHost()));

        m_status = DownloadStatus::Downloading;

        // A partial file is kept only when the caller's count matches it; the end of a kept one
        // may be damaged, so its last 32768 bytes are always fetched again.
        const std::int64_t onDisk = std::max<std::int64_t>(0, Platform::RegularFileSize(target.PartialPath().string()));
        DownloadTarget::Partial partial = target.OpenPartial(info.downloadedSize == onDisk);
        file = std::move(partial.file);
        bool kept = partial.resumed;
        std::int64_t offset = 0;
        if (kept && info.downloadedSize > 0) {
            offset = DownloadTarget::ResumeOffset(partial.size, info.expectedSize);
            if (offset < 0) {
                // Not the start of this release: resuming it could only fail.
                VELMORA_LOG(kChannel, LogWarning,
                            "The partial download " << QuotedPath(target.PartialPath().string()) << " holds "
                                                    << partial.size << " bytes of a release of " << info.expectedSize
                                                    << "; downloading it again from the start");
                StartAfresh(file);
                kept = false;
                offset = 0;
            }
        }

        SetProgress(kept && info.expectedSize > 0 && info.downloadedSize >= 0
                        ? std::min(1.0, static_cast<double>(info.downloadedSize) / static_cast<double>(info.expectedSize))
                        : 0.0);
        m_downloadedSize = offset;
        result = Transfer(info, target, uri.toString(), file, offset);
    } catch (const std::exception& error) {
        VELMORA_LOG(kChannel, m_failureLevel,
                    "Error while downloading " << UrlForLog(info.url) << " to " << path << ": " << ErrorText(error));
        result = InterruptedOrFailed(m_downloadedSize);
    }
    // The writable handle goes before the end is published: a Completed file may be run at once,
    // and a file open for writing cannot be executed.
    file.Close();
    return result;
}

DownloadStatus BackgroundDownloader::DeltaDownload(const DownloadInfo& info) {
    const DownloadPatch& patch = *info.patch;
    const BaseCache cache(patch.baseFolder);
    m_failureLevel = LogInfo;
    m_status = DownloadStatus::Downloading;
    DownloadStatus result = DownloadStatus::Failed;

    // The base is taken only when its bytes are still the ones the patch was made from; the
    // result is bounded by the release's size, so a release must state one.
    std::int64_t baseSize = 0;
    Platform::FileHandle base;
    if (info.expectedSize > 0) base = cache.OpenBase(patch.fromSha256, baseSize, m_deltaFailure);
    if (info.expectedSize <= 0) m_deltaFailure = "the release states no size";
    if (base.IsOpen()) {
        m_deltaFailure.clear();
        // The patch: downloaded like any file (resumed, redirected, bounded, checked by its own
        // size and SHA-256), into the base's folder.
        const DownloadTarget patchTarget = cache.PatchTarget(DownloadRelease{info.version, patch.size, "", patch.sha256});
        // Another patch's download (its record names it) is of no more use: it goes. A file no
        // record names is left alone; the patch took another name beside it.
        try {
            if (patchTarget.Inspect().found == DownloadTarget::Found::Nothing) cache.RemovePatch();
        } catch (const std::system_error&) {
            // The folder cannot be looked at: the patch's own download says so below.
        }
        DownloadInfo patchInfo;
        patchInfo.url = patch.url;
        patchInfo.destination = patchTarget.InstallerPath().string();
        patchInfo.sha256 = patch.sha256;
        patchInfo.expectedSize = patch.size;
        patchInfo.version = info.version;
        patchInfo.recordPath = patchTarget.RecordPath();
        patchInfo.downloadedSize = std::max<std::int64_t>(0, Platform::RegularFileSize(patchTarget.PartialPath().string()));
        m_progressFrom = 0.0;
        m_progressSpan = kPatchShare;
        result = WholeDownload(patchInfo);
        if (result == DownloadStatus::Completed) {
            const std::shared_ptr<const VerifiedFile> patchFile = TakeVerifiedFile();
            m_progressFrom = kPatchShare;
            m_progressSpan = 1.0 - kPatchShare;
            const std::optional<BaseCache::Record> record = cache.Read();
            result = ApplyPatch(info, base, baseSize, *patchFile, record ? record->extension : std::string());
            // Applied or not, the patch has done its work.
            cache.RemovePatch();
        } else if (result == DownloadStatus::Failed) {
            m_deltaFailure = m_checksFailed            ? "patch digest wrong"
                             : m_refusedStatus >= 400 ? "patch not available (HTTP " + std::to_string(m_refusedStatus) + ")"
                                                      : std::string("patch download failed");
            // Never tried again against this base: nothing of it is worth keeping.
            cache.RemovePatch();
        }
        base.Close();
    }
    m_progressFrom = 0.0;
    m_progressSpan = 1.0;
    m_failureLevel = LogError;
    return result;
}

DownloadStatus BackgroundDownloader::ApplyPatch(const DownloadInfo& info, const Platform::FileHandle& base,
                                                std::int64_t baseSize, const VerifiedFile& patch,
                                                const std::string& baseExtension) {
    const std::string path = fs::path(info.destination).string();
    const DownloadTarget target(info.destination, info.recordPath, ReleaseOf(info));
    VELMORA_LOG(kChannel, LogInfo, "Applying the patch to the base -> " << QuotedPath(path));
    CTiming timing("Apply patch " + info.destination, true);
    Platform::FileHandle file;
    DownloadStatus result = DownloadStatus::Failed;
    // The patch's own digests are no digests of the release.
    m_checksum.clear();
    m_sha256.clear();
    try {
        // The same partial file, record and hand-over as a download of the whole release.
        file = target.OpenPartial(false).file;
        m_expectedTotal = info.expectedSize;
        m_downloadedSize = 0;
        SetProgress(0.0);
        BlockHasher hasher(!info.checksum.empty(), !info.sha256.empty());
        const PatchDecoder::Outcome outcome = PatchDecoder(base, baseSize, patch.File(), patch.Size())
            .DecodeInto(file, info.expectedSize, hasher, [this, &info](std::int64_t written) {
                m_downloadedSize = written;
                SetProgress(static_cast<double>(written) / static_cast<double>(info.expectedSize));
                return m_keepRunning.test_and_set();
            });
        switch (outcome.end) {
            case PatchDecoder::Outcome::End::Complete:
                // No answer for the release names it: its link does, else the release it was made
                // from (the bytes still decide between run and unpack).
                m_extension = DownloadName::Extension(DownloadName::FromUrl(info.url));
                if (m_extension.empty()) m_extension = baseExtension;
                result = VerifyDownload(info, target, file, outcome.digests, outcome.written);
                if (result != DownloadStatus::Completed) m_deltaFailure = "result digest wrong";
                break;
            case PatchDecoder::Outcome::End::Stopped:
                result = DownloadStatus::Paused;
                break;
            case PatchDecoder::Outcome::End::BadPatch:
                m_deltaFailure = "zstd error: " + outcome.error;
                break;
            case PatchDecoder::Outcome::End::Failed:
                m_deltaFailure = "patch not applied: " + outcome.error;
                break;
        }
    } catch (const std::exception& error) {
        m_deltaFailure = std::string("patch not applied: ") + ErrorText(error);
    }
    if (result != DownloadStatus::Completed) {
        // A result that is not the release's is no start of it either: nothing is left to resume.
        if (result == DownloadStatus::Failed) {
            VELMORA_LOG(kChannel, LogInfo, "The patch for " << path << " was not applied: " << m_deltaFailure);
        }
        if (file.IsOpen()) Platform::UnlinkIfSameFile(target.PartialPath().string(), file);
        DownloadRecord::Remove(info.recordPath);
    }
    file.Close();
    return result;
}

void BackgroundDownloader::StartAfresh(const Platform::FileHandle& file) {
    file.TruncateToEmpty();
    m_downloadedSize = 0;
    SetProgress(0.0);
    m_freshStarts.fetch_add(1);
}

DownloadStatus BackgroundDownloader::Transfer(const DownloadInfo& info, const DownloadTarget& target,
                                              const std::string& requestUrl, const Platform::FileHandle& file,
                                              std::int64_t offset) {
    const std::string path = fs::path(info.destination).string();
    const std::string partialPath = target.PartialPath().string();
    CTiming timing("Download " + info.destination, true);
    m_connection.SetResumeOffset(offset);
    m_connection.Open(requestUrl, HttpConnection::Headers());
    bool restarted = false;

    if (offset > 0 && m_connection.GetStatusCode() == 416 && m_freshStarts.load() == 0) {
        // The server has less than our partial file holds: it was not the start of this release
        // after all. Once in a run it is downloaded again from byte 0; a server that refuses
        // every resume then ends like any refused answer, so this can never go round for ever.
        VELMORA_LOG(kChannel, LogWarning,
                    "The server refused to resume " << QuotedPath(path) << " at byte " << offset
                                                    << " (416); downloading it again from the start");
        offset = 0;
        StartAfresh(file);
        m_connection.SetResumeOffset(0);
        m_connection.Open(requestUrl, HttpConnection::Headers());
    } else if (offset > 0 && m_connection.GetSucceeded() && m_connection.GetStatusCode() == 200) {
        // The server ignored the range and sends the whole file: written at the offset it would
        // corrupt the file, so it replaces the file from its first byte.
        VELMORA_LOG(kChannel, LogWarning,
                    "Range ignored by the server, downloading " << QuotedPath(path) << " from the start");
        offset = 0;
        restarted = true;
        m_connection.SetResumeOffset(0);
        m_downloadedSize = 0;
        file.TruncateToEmpty();
    }

    if (!m_connection.GetSucceeded()) {
        m_refusedStatus = m_connection.GetStatusCode();
        m_expectedTotal = m_connection.GetResumeOffset() + m_connection.GetContentLength();
        return m_connection.GetEndCode() == HttpEndCode::ConnectFailed ? DownloadStatus::Interrupted
                                                                        : InterruptedOrFailed(m_downloadedSize);
    }
    // The extension a Content-Disposition name gives (made safe like any name from outside), else
    // that of the link's own file name.
    m_extension = DownloadName::Extension(DownloadName::Sanitize(m_connection.GetDispositionFileName()));
    if (m_extension.empty()) m_extension = DownloadName::Extension(DownloadName::FromUrl(info.url));
    // After a restart the connection's figure still counts the abandoned offset.
    SetProgress(restarted ? 0.0 : m_connection.GetProgress());

    // The release's size bounds the work a server can cause: an answer that states another total
    // is a different file, and the partial file built from it is worthless.
    const std::int64_t announced = m_connection.GetTotalLength();
    if (info.expectedSize > 0 && announced >= 0 && announced != info.expectedSize) {
        VELMORA_LOG(kChannel, m_failureLevel,
                    "The server announces " << announced << " bytes for " << path << " while " << info.expectedSize
                                            << " are expected");
        Platform::UnlinkIfSameFile(partialPath, file);
        m_notTheRelease = true;
        return DownloadStatus::Failed;
    }
    m_expectedTotal = announced >= 0 ? announced : (info.expectedSize > 0 ? info.expectedSize : -1);
    const std::int64_t limit = m_expectedTotal;
    const bool sized = m_connection.GetContentLength() >= 0;

    // The body's end in the file is known when the answer states its length.
    BodyWriter writer(m_connection, file, offset, sized ? limit : -1, !info.checksum.empty(), !info.sha256.empty());
    const auto writeFailed = [&] {
        VELMORA_LOG(kChannel, m_failureLevel,
                    "Cannot write the download into " << fs::path(path).parent_path().string() << ": "
                                                      << std::strerror(writer.Error()));
        m_diskFull = std::error_code(writer.Error(), std::generic_category()) == std::errc::no_space_on_device;
        return DownloadStatus::Failed;
    };

    DownloadStatus result = DownloadStatus::Downloading;
    auto windowStart = std::chrono::steady_clock::now();
    std::int64_t windowFrom = offset;
    for (;;) {
        const std::int64_t n = writer.Next();
        if (n < 0) {
            result = writeFailed();
            break;
        }
        if (n == 0) {
            // The end of the body shows as an empty read; only the connection can tell that end
            // from a cut.
            const bool ended = !m_connection.HasMoreData() && m_connection.GetEndCode() == HttpEndCode::BodyComplete;
            if (!ended) result = DownloadStatus::Interrupted;
            break;
        }
        const std::int64_t position = writer.Position();
        // Without a length the connection cannot tell a fraction; the release's size can.
        SetProgress(sized || m_expectedTotal <= 0
                        ? m_connection.GetProgress()
                        : std::min(1.0, static_cast<double>(position) / static_cast<double>(m_expectedTotal)));
        m_downloadedSize = position;
        if (limit >= 0 && position > limit) {
            VELMORA_LOG(kChannel, m_failureLevel,
                        "The body for " << path << " is longer than the " << limit << " bytes expected");
            Platform::UnlinkIfSameFile(partialPath, file);
            m_notTheRelease = true;
            result = DownloadStatus::Failed;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - windowStart >= m_slowWindow) {
            if (position - windowFrom < m_slowMinBytes) {
                VELMORA_LOG(kChannel, LogWarning,
                            "Download of " << QuotedPath(path) << " too slow: " << (position - windowFrom)
                                           << " bytes in "
                                           << std::chrono::duration_cast<std::chrono::milliseconds>(now - windowStart).count()
                                           << " ms");
                result = DownloadStatus::Interrupted;
                break;
            }
            windowStart = now;
            windowFrom = position;
        }
        if (!m_keepRunning.test_and_set()) {
            result = DownloadStatus::Paused;
            break;
        }
    }
    if (result == DownloadStatus::Downloading) {
        const HttpEndCode end = m_connection.GetEndCode();
        if (end == HttpEndCode::ConnectionLost) {
            result = DownloadStatus::Interrupted;
        } else if (end == HttpEndCode::Refused) {
            result = DownloadStatus::Failed;
        } else if (end != HttpEndCode::BodyComplete) {
            result = InterruptedOrFailed(m_downloadedSize);
        } else if (!sized && m_expectedTotal > 0 && writer.Position() < m_expectedTotal) {
            // A body without a length that ends short of the release's size was cut: the end
            // of a close-delimited body looks the same either way.
            VELMORA_LOG(kChannel, LogWarning,
                        "The body for " << path << " ended after " << writer.Position() << " of " << m_expectedTotal
                                        << " bytes");
            result = DownloadStatus::Interrupted;
        }
    }
    // A transfer stopped from outside is paused, however the shut-down socket made its read end
    // (a body without a length would even look complete).
    if (result != DownloadStatus::Failed && m_stopping.load()) result = DownloadStatus::Paused;
    // What was received stays on disk for a later resume, whatever the end.
    if (!writer.Flush() && result != DownloadStatus::Failed) result = writeFailed();
    if (result != DownloadStatus::Downloading) return result;

    const BlockHasher::Result digests = writer.Finish();
    VELMORA_LOG(kChannel, LogInfo, "Download complete (" << QuotedPath(path) << ")");
    return VerifyDownload(info, target, file, digests, writer.Position());
}

DownloadStatus BackgroundDownloader::VerifyDownload(const DownloadInfo& info, const DownloadTarget& target,
                                                    const Platform::FileHandle& file,
                                                    const BlockHasher::Result& digests, std::int64_t written) {
    const std::string path = fs::path(info.destination).string();
    DownloadStatus result = DownloadStatus::Completed;
    // The size that counts is the one of the file written through our own handle.
    const std::int64_t actual = file.Size();
    if (m_expectedTotal <= 0) {
        VELMORA_LOG(kChannel, m_failureLevel,
                    "Invalid expected size for " << info.destination << " (" << m_expectedTotal << ")");
        if (info.checksum.empty() && info.sha256.empty()) {
            // Neither a size nor a checksum: nothing unverifiable is installed.
            VELMORA_LOG(kChannel, m_failureLevel, "No size and no checksum to verify " << path);
            result = DownloadStatus::Failed;
        }
    } else {
        m_downloadedSize = actual;
        if (m_downloadedSize != m_expectedTotal) {
            VELMORA_LOG(kChannel, m_failureLevel,
                        "The size of " << path << " is " << m_downloadedSize << " while " << m_expectedTotal
                                       << " is expected");
            m_notTheRelease = true;
            result = DownloadStatus::Failed;
        }
    }

    // An empty file is no release, even when its checksum is the empty file's: it would never count
    // as complete on disk, so a later look at the folder would take it for a download to do again.
    if (actual == 0 && result == DownloadStatus::Completed) {
        VELMORA_LOG(kChannel, m_failureLevel, "The downloaded file " << path << " is empty");
        m_notTheRelease = true;
        result = DownloadStatus::Failed;
    }

    // The digests cover the bytes up to the last one written; bytes beyond it (a longer old file)
    // are not what was checked.
    const bool covered = digests.ok && digests.bytes == actual && written == actual;
    if (!info.checksum.empty()) {
        m_checksum = covered ? digests.md5 : std::string();
        VELMORA_LOG(kChannel, LogDebug, "Checksum : '" << m_checksum << "'. Expected: '" << info.checksum << "'");
        if (!covered || !Digest::SameHex(m_checksum, info.checksum)) {
            VELMORA_LOG(kChannel, m_failureLevel, "Bad checksum for " << path);
            m_notTheRelease = true;
            result = DownloadStatus::Failed;
        }
    } else if (info.sha256.empty()) {
        // A SHA-256 alone verifies the download (a patch's is all it states).
        VELMORA_LOG(kChannel, LogWarning, "No expected checksum for " << path << ". Can't verify download.");
    }
    if (!info.sha256.empty()) {
        m_sha256 = covered ? digests.sha256 : std::string();
        VELMORA_LOG(kChannel, LogDebug, "SHA-256 : '" << m_sha256 << "'. Expected: '" << info.sha256 << "'");
        if (!covered || !Digest::SameHex(m_sha256, info.sha256)) {
            VELMORA_LOG(kChannel, m_failureLevel, "Bad SHA-256 for " << path);
            Platform::UnlinkIfSameFile(target.PartialPath().string(), file);
            m_notTheRelease = true;
            result = DownloadStatus::Failed;
        }
    }

    m_checksFailed = result != DownloadStatus::Completed;
    std::string error;
    if (result == DownloadStatus::Completed && !target.Complete(file, &error)) {
        // The bytes checked are ours, but they cannot be given the installer's name (the partial
        // name shows something else now, or a file that is not ours took the installer's).
        VELMORA_LOG(kChannel, m_failureLevel, "Cannot complete the download of " << path << ": " << error);
        result = DownloadStatus::Failed;
    }
    if (result == DownloadStatus::Completed) {
        m_verifiedFile = std::make_shared<VerifiedFile>(file.ReopenReadOnly(), actual, digests.md5, digests.sha256);
    }
    return result;
}

}  // namespace Velmora::UpdateManager
