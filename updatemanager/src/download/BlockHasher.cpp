/*
 * Computes MD5 and/or SHA-256 of a byte stream while one writer thread is still producing it, each
 * digest on its own thread. The writer queues entries in a ring, either a lent block
 * (AcquireBlock, fill, SubmitBlock) or a range of memory it already has (SubmitRange), and every
 * digest reads the same entries in order at its own pace. The slowest digest decides when a slot
 * or block may be reused. Finish drains the queue and joins the threads before it takes the
 * results; destruction without Finish drops what is still queued.
 */
#include "download/BlockHasher.h"

#include <algorithm>
#include <limits>

#include "platform/MappedFileGuard.h"

namespace Velmora::UpdateManager {

BlockHasher::BlockHasher(bool md5, bool sha256, const Platform::FileHandle* prefix, std::int64_t prefixLength,
                         std::size_t depth)
    : m_depth(std::clamp(depth, kBlocks, kMaxDepth)),
      m_digests(md5 || sha256),
      m_prefix(prefix),
      m_prefixLength(prefixLength) {
    if (md5) m_md5 = std::make_unique<Worker>(Digest::Algorithm::Md5);
    if (sha256) m_sha256 = std::make_unique<Worker>(Digest::Algorithm::Sha256);
    // Threads start only once both workers exist, because each of them reads both pointers through
    // Slowest.
    for (Worker* worker : {m_md5.get(), m_sha256.get()}) {
        if (worker != nullptr) worker->thread = std::thread([this, worker] { Work(*worker); });
    }
}

BlockHasher::~BlockHasher() {
    // Set before Close so that woken workers leave at once; Finish does not set it, so there the
    // queue is hashed to its end.
    m_abandoned = true;
    Close();
}

// The index moves on only in SubmitBlock, so a second call before it returns the same block. With
// no digests nothing reads the block later, and block 0 serves each time.
char* BlockHasher::AcquireBlock() {
    const std::size_t index = m_digests ? m_blocksLent % kBlocks : 0;
    if (m_digests) WaitForRoom(static_cast<int>(index));
    if (!m_blocks[index]) m_blocks[index].reset(new char[kBlockSize]);
    return m_blocks[index].get();
}

void BlockHasher::SubmitBlock(std::size_t size) {
    const std::size_t index = m_digests ? m_blocksLent % kBlocks : 0;
    Submit(m_blocks[index].get(), size, static_cast<int>(index));
}

// The bytes are not copied: they must stay readable and unchanged until the digests have passed
// them.
void BlockHasher::SubmitRange(const char* data, std::size_t size) {
    if (m_digests) WaitForRoom(-1);
    Submit(data, size, -1);
}

// Call with m_mutex held. A voided worker's count is the maximum, so it drops out of the minimum.
std::uint64_t BlockHasher::Slowest() const {
    std::uint64_t slowest = m_produced;
    for (const Worker* worker : {m_md5.get(), m_sha256.get()}) {
        if (worker != nullptr) slowest = std::min(slowest, worker->done);
    }
    return slowest;
}

// With depth 4 and 10 entries produced, 7 must be done: entries 7 to 9 may be pending, and the new
// one makes four.
void BlockHasher::WaitForRoom(int block) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The ring has room once the digests have finished all but depth - 1 entries.
    std::uint64_t needed = m_produced + 1 > m_depth ? m_produced + 1 - m_depth : 0;
    if (block >= 0) needed = std::max(needed, m_blockFreeAt[block]);
    if (Slowest() >= needed) return;
    // A full deep ring is drained to about half before the writer wakes, sparing a sleep per
    // entry: depth 16 with 20 produced raises the threshold from 5 to 12. The subtraction cannot
    // wrap, as waiting here means at least m_depth entries were produced.
    if (block < 0 && m_depth > kBlocks) needed = std::max(needed, m_produced - m_depth / 2);
    m_writerWaitsFor = needed;
    m_toWriter.wait(lock, [this, needed] { return Slowest() >= needed; });
    m_writerWaitsFor = 0;
}

void BlockHasher::Submit(const char* data, std::size_t size, int block) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_submittedBytes += static_cast<std::int64_t>(size);
        if (!m_digests) return;
        if (block >= 0) {
            // This entry has index m_produced, so the block is free once every digest's count
            // reaches one more.
            m_blockFreeAt[block] = m_produced + 1;
            ++m_blocksLent;
        }
        m_data[m_produced % kMaxDepth] = data;
        m_sizes[m_produced % kMaxDepth] = size;
        m_isRange[m_produced % kMaxDepth] = block < 0;
        ++m_produced;
    }
    m_toWorkers.notify_all();
}

std::int64_t BlockHasher::HashedBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::int64_t hashed = m_submittedBytes;
    for (const Worker* worker : {m_md5.get(), m_sha256.get()}) {
        if (worker != nullptr) hashed = std::min(hashed, worker->doneBytes);
    }
    return hashed;
}

// The digests are finished even after a failure, so their text counts only when ok is true.
BlockHasher::Result BlockHasher::Finish() {
    Close();
    Result result;
    if (m_md5) result.md5 = m_md5->digest.FinishHex();
    if (m_sha256) result.sha256 = m_sha256->digest.FinishHex();
    result.bytes = m_prefixLength + m_submittedBytes;
    result.ok = !m_failed;
    return result;
}

void BlockHasher::Close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
    }
    m_toWorkers.notify_all();
    for (Worker* worker : {m_md5.get(), m_sha256.get()}) {
        if (worker != nullptr && worker->thread.joinable()) worker->thread.join();
    }
}

bool BlockHasher::HashPrefix(Digest& digest) {
    // A buffer of its own: the shared blocks may already be filling with the bytes that follow.
    constexpr std::size_t kPrefixBuffer = 256 * 1024;
    std::unique_ptr<char[]> buffer(new char[kPrefixBuffer]);
    std::int64_t at = 0;
    while (at < m_prefixLength) {
        if (m_abandoned) return true;  // nobody waits for the result
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kPrefixBuffer, m_prefixLength - at));
        const std::int64_t n = m_prefix != nullptr ? m_prefix->ReadAt(static_cast<std::uint64_t>(at), buffer.get(), want) : -1;
        // An early end of the prefix fails like a read error, since the digest would lack bytes.
        if (n <= 0) return false;
        digest.Update(buffer.get(), static_cast<std::size_t>(n));
        at += n;
    }
    return true;
}

// Call with m_mutex held. If MD5 has done 5 entries and SHA-256 finishes entry 4, the slowest goes
// from 4 to 5 and entry 4 is reported, by that worker alone.
bool BlockHasher::Finished(Worker& worker, std::size_t size) {
    const std::uint64_t entry = worker.done;
    const std::uint64_t before = Slowest();
    ++worker.done;
    worker.doneBytes += static_cast<std::int64_t>(size);
    const std::uint64_t after = Slowest();
    // Only the writer's threshold wakes it: a wake per entry would cost more than the hashing saves.
    if (m_writerWaitsFor != 0 && after >= m_writerWaitsFor) m_toWriter.notify_one();
    // The last digest to finish an entry is the one that moves the slowest past it.
    return before <= entry && after > entry && m_isRange[entry % kMaxDepth];
}

void BlockHasher::Work(Worker& worker) {
    // Runs on its own thread: nothing may escape it.
    try {
        if (m_prefixLength > 0 && !HashPrefix(worker.digest)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The worker carries on with the queue, so the writer still gets its room; only the
            // result is lost.
            m_failed = true;
        }
        for (;;) {
            const char* data = nullptr;
            std::size_t size = 0;
            bool range = false;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_toWorkers.wait(lock, [&] { return worker.done < m_produced || m_closing; });
                // Abandoned: nobody waits for the digests of what is left.
                if (worker.done == m_produced || m_abandoned) return;
                data = m_data[worker.done % kMaxDepth];
                size = m_sizes[worker.done % kMaxDepth];
                range = m_isRange[worker.done % kMaxDepth];
            }
            if (!range) {
                worker.digest.Update(data, size);
            } else if (!ReadRange(worker.digest, data, size)) {
                Void(worker);
                return;
            }
            bool rangeRead = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                rangeRead = Finished(worker, size);
            }
            // Called without the lock, so a slow callback does not stall the writer or the other
            // digest. Reports do not overlap: the next range also needs this worker to finish it,
            // which happens after this call returns.
            if (rangeRead && m_rangeRead) m_rangeRead(data, size);
        }
    } catch (...) {
        Void(worker);
    }
}

bool BlockHasher::ReadRange(Digest& digest, const char* data, std::size_t size) {
    // A range lies in a mapped file, which another program may have cut short since it was written.
    struct Read {
        Digest& digest;
        const char* data;
        std::size_t size;
    } read{digest, data, size};
    return Platform::MappedFileGuard::Run(
        {{data, size}},
        [](void* context) {
            auto* r = static_cast<Read*>(context);
            r->digest.Update(r->data, r->size);
        },
        &read);
}

void BlockHasher::Void(Worker& worker) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failed = true;
        worker.done = std::numeric_limits<std::uint64_t>::max();  // never holds the writer back
        worker.doneBytes = std::numeric_limits<std::int64_t>::max();
    }
    m_toWriter.notify_all();
}

}  // namespace Velmora::UpdateManager
