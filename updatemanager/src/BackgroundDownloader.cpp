#include "BackgroundDownloader.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <streambuf>

#include "FileChecksum.h"
#include "common/Log.h"
#include "common/LogText.h"
#include "common/Timing.h"

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager {
namespace {

const char* const kChannel = "download";
constexpr std::int64_t kResumeOverlap = 32768;

std::string ErrorText(const std::exception& error) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error)) return poco->displayText();
    return error.what();
}

// Passes every byte on to the file and into an MD5 digest, so that a file written in one pass
// from byte 0 needs no second read to be verified. Positions are the file's own.
class HashingBuffer : public std::streambuf {
public:
    explicit HashingBuffer(std::streambuf* file) : m_file(file), m_digest("MD5") {}

    std::int64_t BytesHashed() const { return m_bytes; }
    bool Failed() const { return m_failed; }
    std::string Hex() { return Poco::DigestEngine::digestToHex(m_digest.digest()); }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        const std::streamsize written = m_file->sputn(data, count);
        if (written > 0) {
            m_digest.update(data, static_cast<std::size_t>(written));
            m_bytes += written;
        }
        if (written != count) m_failed = true;
        return written;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        // Only position queries are expected (tellp); a real move would break the running hash.
        if (offset != 0 || dir != std::ios_base::cur) m_failed = true;
        return m_file->pubseekoff(offset, dir, which);
    }
    int sync() override { return m_file->pubsync(); }

private:
    std::streambuf* m_file;
    Poco::Crypto::DigestEngine m_digest;
    std::int64_t m_bytes = 0;
    bool m_failed = false;
};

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
    try {
        if (fs::exists(copy.destination)) copy.downloadedSize = static_cast<std::int64_t>(fs::file_size(copy.destination));
    } catch (const std::exception& error) {
        VELMORA_LOG(kChannel, LogError,
                    "Error while reading file size for" << copy.destination << " : " << ErrorText(error));
    }

    m_status = DownloadStatus::Idle;
    m_keepRunning.test_and_set();
    if (boost::algorithm::istarts_with(copy.url, "ftp")) {
        m_task = std::async(std::launch::async, [] {});
    } else {
        m_task = std::async(std::launch::async, [this, copy] { HttpDownload(copy); });
    }
}

void BackgroundDownloader::Stop() {
    m_keepRunning.clear();
    WaitForTask();
}

void BackgroundDownloader::HttpDownload(DownloadInfo info) {
    std::string url = info.url;
    if (!boost::algorithm::istarts_with(url, "http")) url = "http://" + url;
    const fs::path destination(info.destination);
    VELMORA_LOG(kChannel, LogInfo,
                "HttpDownload Start " << UrlForLog(info.url) << " -> " << QuotedPath(destination.string())
                                      << " (expected size: " << info.expectedSize << ", checksum: " << info.checksum);
    m_streamedChecksum.clear();

    try {
        Poco::URI uri(url);
        if (uri.getScheme().empty()) uri.setScheme("http");
        const std::string requestUrl = uri.toString();

        m_status = DownloadStatus::Downloading;

        const std::int64_t onDisk = fs::exists(destination) ? static_cast<std::int64_t>(fs::file_size(destination)) : 0;
        std::int64_t offset = 0;
        if (info.downloadedSize != onDisk) {
            RemoveRegularFile(destination);
        } else if (info.downloadedSize > 0) {
            // The end of a partial file may be damaged: always fetch its last 32768 bytes again.
            offset = onDisk <= kResumeOverlap ? 0 : onDisk - kResumeOverlap;
        }
        m_progress = (info.expectedSize > 0 && info.downloadedSize >= 0)
                         ? std::min(1.0, static_cast<double>(info.downloadedSize) / static_cast<double>(info.expectedSize))
                         : 0.0;
        m_downloadedSize = offset;

        if (!fs::exists(destination)) std::ofstream(destination.string(), std::ios::binary | std::ios::trunc).close();
        std::fstream file(destination.string(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(offset);

        {
            CTiming timing("Download " + info.destination, true);
            m_connection.SetResumeOffset(offset);
            m_connection.Open(requestUrl, HttpConnection::Headers());
            bool restarted = false;

            if (offset > 0 && m_connection.GetSucceeded() && m_connection.GetStatusCode() == 200) {
                // The server ignored the range and sends the whole file: written at the offset it
                // would corrupt the file, so it replaces the file from its first byte.
                VELMORA_LOG(kChannel, LogWarning,
                            "Range ignored by the server, downloading " << QuotedPath(destination.string())
                                                                       << " from the start");
                offset = 0;
                restarted = true;
                m_connection.SetResumeOffset(0);
                m_downloadedSize = 0;
                file.close();
                file.open(destination.string(), std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
            }
            m_expectedTotal = m_connection.GetResumeOffset() + m_connection.GetContentLength();

            HashingBuffer hashing(file.rdbuf());
            std::ostream hashed(&hashing);
            std::ostream& out = offset == 0 ? hashed : static_cast<std::ostream&>(file);

            if (m_connection.GetSucceeded()) {
                m_extension = m_connection.GetExtension();
                // After a restart the connection's figure still counts the abandoned offset.
                m_progress = restarted ? 0.0 : m_connection.GetProgress();
                while (m_connection.HasMoreData()) {
                    const std::int64_t n = m_connection.ReadChunk(out);
                    if (n == 0) {
                        m_status = DownloadStatus::Interrupted;
                        break;
                    }
                    m_progress = m_connection.GetProgress();
                    m_downloadedSize = m_connection.GetOutputPosition();
                    if (!m_keepRunning.test_and_set()) {
                        m_status = DownloadStatus::Paused;
                        break;
                    }
                }
                if (m_status == DownloadStatus::Downloading) {
                    const HttpEndCode end = m_connection.GetEndCode();
                    if (end == HttpEndCode::ConnectionLost) {
                        m_status = DownloadStatus::Interrupted;
                    } else if (end != HttpEndCode::BodyComplete) {
                        m_status = m_downloadedSize > kResumeOverlap ? DownloadStatus::Interrupted : DownloadStatus::Failed;
                    }
                }
            } else if (m_connection.GetEndCode() == HttpEndCode::ConnectFailed) {
                m_status = DownloadStatus::Interrupted;
            } else {
                m_status = m_downloadedSize > kResumeOverlap ? DownloadStatus::Interrupted : DownloadStatus::Failed;
            }

            out.flush();
            if (offset == 0 && !hashing.Failed() && out.good()) {
                m_streamedBytes = hashing.BytesHashed();
                m_streamedChecksum = hashing.Hex();
            }
        }
        file.close();

        if (m_status == DownloadStatus::Downloading) {
            VELMORA_LOG(kChannel, LogInfo, "Download complete (" << QuotedPath(destination.string()) << ")");
            m_status = VerifyDownload(info, destination.string());
        }
    } catch (const std::exception& error) {
        VELMORA_LOG(kChannel, LogError,
                    "Error while downloading " << UrlForLog(info.url) << " to " << destination.string() << " : "
                                               << ErrorText(error));
        m_status = m_downloadedSize > kResumeOverlap ? DownloadStatus::Interrupted : DownloadStatus::Failed;
    }
}

DownloadStatus BackgroundDownloader::VerifyDownload(const DownloadInfo& info, const std::string& path) {
    DownloadStatus result = DownloadStatus::Completed;
    const std::int64_t actual = GetFileSize(path);
    if (m_expectedTotal <= 0) {
        VELMORA_LOG(kChannel, LogError,
                    "Invalid expected size for " << info.destination << " (" << m_expectedTotal << ")");
    } else {
        m_downloadedSize = actual;
        if (m_downloadedSize != m_expectedTotal) {
            VELMORA_LOG(kChannel, LogError,
                        "The size of " << path << " is " << m_downloadedSize << " while " << m_expectedTotal
                                       << " is expected");
            result = DownloadStatus::Failed;
        }
    }

    m_checksum.clear();
    if (!info.checksum.empty()) {
        // The digest taken while writing covers the file exactly when the file holds nothing else.
        const bool streamed = !m_streamedChecksum.empty() && m_streamedBytes == actual;
        m_checksum = streamed ? m_streamedChecksum : ComputeFileChecksum(path);
        VELMORA_LOG(kChannel, LogDebug, "Checksum : '" << m_checksum << "'. Expected: '" << info.checksum << "'");
        if (m_checksum != info.checksum) {
            VELMORA_LOG(kChannel, LogError, "Bad checksum for " << path);
            result = DownloadStatus::Failed;
        }
    } else {
        VELMORA_LOG(kChannel, LogWarning, "No expected checksum for " << path << ". Can't verify download.");
    }
    return result;
}

}  // namespace Velmora::UpdateManager
