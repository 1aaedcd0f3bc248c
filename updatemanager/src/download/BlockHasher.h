#pragma once
// Takes the MD5 and/or SHA-256 of a byte stream on threads of their own (one per digest), so that
// hashing runs beside receiving and writing. Bytes travel in 1 MiB blocks lent by the hasher:
// the writer fills a block, submits it, and takes the next; four blocks bound the memory (one when
// no digest is asked for; none is made before the first is asked for). Bytes that already lie in
// memory of the writer's own (a mapped file) are handed over as ranges instead, with no copy (a
// range whose file was cut short voids the digests rather than ending the process). At
// most `depth` blocks and ranges together wait for the digests (four unless the writer asks for
// more, up to kMaxDepth); a writer of ranges that finds them all waiting sleeps until half have
// been read, since each wake from the other core costs more than the wait. Optionally the first
// `prefixLength` bytes of a file are hashed first, read from it on the digest threads
// (the part of a resumed file this pass did not write). One thread fills and submits; Finish (or
// destruction) joins the digest threads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/Digest.h"
#include "platform/FileHandle.h"

namespace Velmora::UpdateManager {

class BlockHasher {
public:
    static constexpr std::size_t kBlockSize = 1 << 20;
    static constexpr std::size_t kBlocks = 4;
    static constexpr std::size_t kMaxDepth = 64;

    struct Result {
        std::string md5;      // lower-case hexadecimal; empty when not asked for
        std::string sha256;   // likewise
        std::int64_t bytes = 0;  // bytes hashed: the prefix plus every submitted byte
        bool ok = true;  // false when the prefix or a range could not be read (the digests are then void)
    };
    // Called on a digest thread once every digest has read a submitted range, range by range in
    // their order (never two at once); must not call back into the hasher.
    using RangeRead = std::function<void(const char* data, std::size_t size)>;

    // `prefix` (when given, with `prefixLength` > 0) must stay open until Finish.
    BlockHasher(bool md5, bool sha256, const Platform::FileHandle* prefix = nullptr, std::int64_t prefixLength = 0,
                std::size_t depth = kBlocks);
    ~BlockHasher();
    BlockHasher(const BlockHasher&) = delete;
    BlockHasher& operator=(const BlockHasher&) = delete;

    // Set before the first range is submitted.
    void OnRangeRead(RangeRead read) { m_rangeRead = std::move(read); }
    // The next block to fill (kBlockSize bytes); waits while every block is still being hashed
    // or `depth` blocks and ranges wait.
    char* AcquireBlock();
    // Hands the block last acquired, holding `size` bytes, to the digests.
    void SubmitBlock(std::size_t size);
    // Hands `size` bytes at `data` to the digests, which read them there: the memory must stay
    // as it is until Finish. Waits while `depth` blocks and ranges wait for the digests.
    void SubmitRange(const char* data, std::size_t size);
    // Bytes of the submitted blocks and ranges that every digest has taken so far (all of them
    // when no digest is asked for): a range's memory may change again up to there.
    std::int64_t HashedBytes() const;
    // Waits for the digests of everything submitted; call once.
    Result Finish();

private:
    struct Worker {
        Digest digest;
        std::uint64_t done = 0;  // entries hashed
        std::int64_t doneBytes = 0;  // their bytes
        std::thread thread;
        explicit Worker(Digest::Algorithm algorithm) : digest(algorithm) {}
    };

    void Work(Worker& worker);
    bool HashPrefix(Digest& digest);
    // Adds a submitted range to `digest`; false when its memory had no file behind it any more.
    static bool ReadRange(Digest& digest, const char* data, std::size_t size);
    // The worker's digest is void: it reads nothing more and holds nobody back.
    void Void(Worker& worker);
    void Close();
    // Entries of the ring every digest has finished; called with the mutex held.
    std::uint64_t Slowest() const;
    // Waits until the ring has room for another entry and, for `block` >= 0, that block is free.
    void WaitForRoom(int block);
    // Publishes the next entry of the ring; `block` is the own block it holds, or -1 for a range.
    void Submit(const char* data, std::size_t size, int block);
    // After `worker` finished an entry: wakes the writer when it can go on, and tells which range
    // (if any) every digest has now read. Called with the mutex held.
    bool Finished(Worker& worker, std::size_t size);

    // The hasher's own blocks, made when first lent, lent in turn.
    std::unique_ptr<char[]> m_blocks[kBlocks];
    // For each block, 1 + the ring entry that last held it (0: none yet): the block is free
    // again once every digest has finished that entry.
    std::uint64_t m_blockFreeAt[kBlocks] = {};
    std::uint64_t m_blocksLent = 0;
    // What each entry of the ring holds for the digests.
    const char* m_data[kMaxDepth] = {};
    std::size_t m_sizes[kMaxDepth] = {};
    bool m_isRange[kMaxDepth] = {};
    std::size_t m_depth;
    bool m_digests = false;
    std::unique_ptr<Worker> m_md5;
    std::unique_ptr<Worker> m_sha256;
    RangeRead m_rangeRead;
    const Platform::FileHandle* m_prefix;
    std::int64_t m_prefixLength;
    std::int64_t m_submittedBytes = 0;
    std::uint64_t m_produced = 0;  // entries submitted

    mutable std::mutex m_mutex;
    std::condition_variable m_toWorkers;  // new entries, or closing
    std::condition_variable m_toWriter;   // the entries the writer waits for are done
    std::uint64_t m_writerWaitsFor = 0;   // Slowest() the waiting writer needs; 0: not waiting
    bool m_closing = false;
    bool m_failed = false;
    std::atomic<bool> m_abandoned{false};
};

}  // namespace Velmora::UpdateManager
