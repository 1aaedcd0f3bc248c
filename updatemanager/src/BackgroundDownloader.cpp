/*
 * Transfers one file over HTTP on a std::async task, continuing a partial copy where it can, then
 * checks its size and MD5. Start and Stop clear a flag that the task tests after each chunk, then
 * wait on its future, so two tasks never share the connection or the plain members. A transfer
 * from byte 0 passes through a stream buffer that writes the file and feeds a hashing thread; a
 * resumed one writes straight to the file and is hashed from disk afterwards. The outcome is left
 * in the atomic status.
 */
#include "BackgroundDownloader.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/URI.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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
// Used twice: as the tail fetched again on a resume, and as the size above which a broken transfer
// counts as Interrupted rather than Failed.
constexpr std::int64_t kResumeOverlap = 32768;

// For Poco exceptions what() gives only the class name; displayText() adds the message, hence the
// cast.
std::string ErrorText(const std::exception& error) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error)) return poco->displayText();
    return error.what();
}

// MD5 of a byte stream, computed on a thread of its own so that hashing overlaps receiving and
// writing. Bytes are copied into 1 MiB blocks; four blocks bound the memory whatever the size.
class BackgroundMd5 {
public:
    BackgroundMd5() : m_digest("MD5") {
        for (auto& block : m_blocks) {
            block.data.reset(new char[kBlockSize]);
            m_free.push_back(&block);
        }
        // Started from the constructor body, when the digest, mutex, queues and blocks all exist,
        // because Work uses them at once.
        m_thread = std::thread([this] { Work(); });
    }
    // Joining is required: destroying a joinable std::thread terminates the program. Blocks
    // already queued are still hashed; a partly filled current block is dropped.
    ~BackgroundMd5() { Close(); }
    BackgroundMd5(const BackgroundMd5&) = delete;
    BackgroundMd5& operator=(const BackgroundMd5&) = delete;

    // Splits the input over blocks. From an empty state, 2.5 MiB submits two full blocks and
    // leaves 512 KiB in m_current. When hashing falls behind and no block is free, the call waits,
    // which slows the writer instead of growing memory.
    void Update(const char* data, std::size_t size) {
        while (size > 0) {
            if (m_current == nullptr) m_current = TakeFreeBlock();
            const std::size_t take = std::min(size, kBlockSize - m_current->size);
            std::memcpy(m_current->data.get() + m_current->size, data, take);
            m_current->size += take;
            data += take;
            size -= take;
            if (m_current->size == kBlockSize) Submit();
        }
    }

    // Hashes what is left and returns the digest in hexadecimal; call once.
    std::string Finish() {
        // m_current is null when nothing was written or the last byte exactly filled a block; then
        // there is no remainder to submit. Close must come before digest(), since the worker may
        // still be updating m_digest until it is joined.
        if (m_current != nullptr && m_current->size > 0) Submit();
        Close();
        return Poco::DigestEngine::digestToHex(m_digest.digest());
    }

private:
    static constexpr std::size_t kBlockSize = 1 << 20;
    // size counts the valid bytes in data; it is 0 for each block waiting in m_free, so Update can
    // fill from the start.
    struct Block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0;
    };

    Block* TakeFreeBlock() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return !m_free.empty(); });
        Block* block = m_free.front();
        m_free.pop_front();
        return block;
    }

    // Hands the current block to the worker. After the push the writer must not touch it again
    // until it returns through m_free, so m_current is cleared.
    void Submit() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_full.push_back(m_current);
        }
        m_current = nullptr;
        m_changed.notify_all();
    }

    // May run twice, from Finish and then from the destructor: after the first join the thread is
    // no longer joinable. The flag is set under the mutex so the worker cannot miss it between
    // testing its condition and going to sleep.
    void Close() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closing = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

    void Work() {
        for (;;) {
            Block* block = nullptr;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return !m_full.empty() || m_closing; });
                // Reached with an empty queue only when closing, so each submitted block is hashed
                // before the thread ends. Taking blocks from the front keeps the byte order that
                // MD5 depends on.
                if (m_full.empty()) return;
                block = m_full.front();
                m_full.pop_front();
            }
            // Hashed without the lock, so the writer can submit and take other blocks meanwhile.
            // The block is in neither queue now and belongs to this thread.
            m_digest.update(block->data.get(), block->size);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                block->size = 0;
                m_free.push_back(block);
            }
            m_changed.notify_all();
        }
    }

    Poco::Crypto::DigestEngine m_digest;
    std::array<Block, 4> m_blocks;
    // The block being filled; used by the writing thread alone and therefore not guarded by
    // m_mutex.
    Block* m_current = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Both queues are guarded by m_mutex and hold pointers into m_blocks, which is one reason the
    // class cannot be copied.
    std::deque<Block*> m_free;
    std::deque<Block*> m_full;
    bool m_closing = false;
    std::thread m_thread;
};

// Passes every byte on to the file and into an MD5 digest, so that a file written in one pass
// from byte 0 needs no second read to be verified. Positions are the file's own.
class HashingBuffer : public std::streambuf {
public:
    explicit HashingBuffer(std::streambuf* file) : m_file(file) {}

    std::int64_t BytesHashed() const { return m_bytes; }
    bool Failed() const { return m_failed; }
    std::string Hex() { return m_md5.Finish(); }

protected:
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        // Only the bytes the file accepted are hashed and counted. A short write also sets
        // m_failed, which makes HttpDownload discard the digest.
        const std::streamsize written = m_file->sputn(data, count);
        if (written > 0) {
            m_md5.Update(data, static_cast<std::size_t>(written));
            m_bytes += written;
        }
        if (written != count) m_failed = true;
        return written;
    }
    // No put area is set up, so single characters arrive here one by one and nothing is held back
    // in this buffer. An eof argument means there is no character to write and is answered with
    // success.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }
    // HttpConnection::ReadChunk calls tellp after each write, which arrives as offset 0 from the
    // current position. The file answers, so progress is measured in file positions.
    pos_type seekoff(off_type offset, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
        // Only position queries are expected (tellp); a real move would break the running hash.
        if (offset != 0 || dir != std::ios_base::cur) m_failed = true;
        return m_file->pubseekoff(offset, dir, which);
    }
    int sync() override { return m_file->pubsync(); }

private:
    std::streambuf* m_file;
    BackgroundMd5 m_md5;
    std::int64_t m_bytes = 0;
    bool m_failed = false;
};

}  // namespace

BackgroundDownloader::BackgroundDownloader() = default;

BackgroundDownloader::~BackgroundDownloader() {
    // Stop can raise an exception kept in the task's future; letting it leave a destructor would
    // terminate the program.
    try {
        Stop();
    } catch (const std::exception& error) {
        VELMORA_LOG(kChannel, LogError, "Download task failed: " << ErrorText(error));
    }
}

void BackgroundDownloader::WaitForTask() {
    // get() raises what the task let escape and leaves the future invalid, so a second call does
    // nothing.
    if (m_task.valid()) m_task.get();
}

void BackgroundDownloader::Start(const DownloadInfo& info) {
    // Cleared before waiting, so that a running transfer ends after its current chunk instead of
    // running to the end. Once the wait is over no task runs, and the members below can be
    // changed.
    m_keepRunning.clear();
    WaitForTask();

    DownloadInfo copy = info;
    try {
        // The size on disk replaces the caller's figure. If the file does not exist, the caller's
        // value stays and HttpDownload compares it with 0.
        if (fs::exists(copy.destination)) copy.downloadedSize = static_cast<std::int64_t>(fs::file_size(copy.destination));
    } catch (const std::exception& error) {
        VELMORA_LOG(kChannel, LogError,
                    "Error while reading file size for" << copy.destination << " : " << ErrorText(error));
    }

    m_status = DownloadStatus::Idle;
    // Must be set again before the launch: a flag still clear would make the new task pause after
    // its first chunk.
    m_keepRunning.test_and_set();
    if (boost::algorithm::istarts_with(copy.url, "ftp")) {
        m_task = std::async(std::launch::async, [] {});
    } else {
        // The task holds its own copy of the request but a bare this; the destructor waits for it,
        // so the object outlives the task.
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
        // A size that disagrees with the file on disk means the partial cannot be continued, and
        // the offset stays 0. On agreement 100000 bytes resume at 67232, while 32768 bytes or
        // fewer start over at 0.
        if (info.downloadedSize != onDisk) {
            RemoveRegularFile(destination);
        } else if (info.downloadedSize > 0) {
            // The end of a partial file may be damaged: always fetch its last 32768 bytes again.
            offset = onDisk <= kResumeOverlap ? 0 : onDisk - kResumeOverlap;
        }
        // Capped at 1.0 because the file on disk may be larger than the expected size.
        m_progress = (info.expectedSize > 0 && info.downloadedSize >= 0)
                         ? std::min(1.0, static_cast<double>(info.downloadedSize) / static_cast<double>(info.expectedSize))
                         : 0.0;
        m_downloadedSize = offset;

        // Opening with in and out neither creates a missing file nor empties an existing one, so
        // the file is created first and a partial keeps its bytes.
        if (!fs::exists(destination)) std::ofstream(destination.string(), std::ios::binary | std::ios::trunc).close();
        std::fstream file(destination.string(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(offset);

        {
            CTiming timing("Download " + info.destination, true);
            // Must precede Open, which turns the offset into the Range header.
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
                // Needed before the total is computed: with a 500000-byte resource and an old
                // offset of 67232, the total would otherwise be 567232 and the size check would
                // fail.
                m_connection.SetResumeOffset(0);
                m_downloadedSize = 0;
                file.close();
                // Truncating leaves no tail of the old partial and puts the write position at byte
                // 0.
                file.open(destination.string(), std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
            }
            // Resuming at 67232 with an announced length of 432768 gives 500000, the size
            // VerifyDownload expects on disk.
            m_expectedTotal = m_connection.GetResumeOffset() + m_connection.GetContentLength();

            // Only a file written from its first byte can be hashed on the way.
            std::optional<HashingBuffer> hashing;
            if (offset == 0) hashing.emplace(file.rdbuf());
            // Without a hashing buffer this stream has a null buffer and is in a failed state; it
            // is then unused, since out refers to the file.
            std::ostream hashed(hashing ? &*hashing : nullptr);
            std::ostream& out = hashing ? hashed : static_cast<std::ostream&>(file);

            if (m_connection.GetSucceeded()) {
                m_extension = m_connection.GetExtension();
                // After a restart the connection's figure still counts the abandoned offset.
                m_progress = restarted ? 0.0 : m_connection.GetProgress();
                while (m_connection.HasMoreData()) {
                    const std::int64_t n = m_connection.ReadChunk(out);
                    // No bytes means the data ended or the read failed; what was written stays on
                    // disk.
                    if (n == 0) {
                        m_status = DownloadStatus::Interrupted;
                        break;
                    }
                    m_progress = m_connection.GetProgress();
                    m_downloadedSize = m_connection.GetOutputPosition();
                    // Tested after the chunk is written, so a pause never loses received bytes.
                    // The call also sets the flag again, which is harmless because the loop ends
                    // here.
                    if (!m_keepRunning.test_and_set()) {
                        m_status = DownloadStatus::Paused;
                        break;
                    }
                }
                // Still Downloading means the loop ended because the connection had no more data,
                // so its end code decides the outcome.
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
                // m_downloadedSize starts at the resume offset: a 100000-byte partial (offset
                // 67232) becomes Interrupted, a 50000-byte one (offset 17232) becomes Failed.
                m_status = m_downloadedSize > kResumeOverlap ? DownloadStatus::Interrupted : DownloadStatus::Failed;
            }

            // Flushing first lets a late write error show in out.good(), so a digest is kept only
            // for bytes the file took.
            out.flush();
            if (hashing && !hashing->Failed() && out.good()) {
                m_streamedBytes = hashing->BytesHashed();
                m_streamedChecksum = hashing->Hex();
            }
        }
        // Closed before verification, which looks at the file by its path and must find all bytes
        // there.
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
    // Both checks run even when the first one fails, so the log can name a wrong size and a wrong
    // checksum together.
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
        // Compared as text, so the letter case of the hexadecimal digits counts.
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
