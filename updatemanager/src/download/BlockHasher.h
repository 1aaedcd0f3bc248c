#pragma once
// Takes the MD5 and/or SHA-256 of a byte stream on threads of their own (one per digest), so that
// hashing runs beside receiving and writing. Bytes travel in 1 MiB blocks lent by the hasher:
// the writer fills a block, submits it, and takes the next; four blocks bound the memory (one when
// no digest is asked for; none is made before the first is asked for). Bytes that already lie in
// memory of the writer's own (a mapped file being written) are handed over as ranges instead, with
// no copy; at most four blocks or ranges wait for the digests at any time. Optionally the first
// `prefixLength` bytes of a file are hashed first, read from its descriptor on the digest threads
// (the part of a resumed file this pass did not write). One thread fills and submits; Finish (or
// destruction) joins the digest threads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download/Digest.h"

namespace Velmora::UpdateManager {

class BlockHasher {
public:
    static constexpr std::size_t kBlockSize = 1 << 20;

    struct Result {
        std::string md5;      // lower-case hexadecimal; empty when not asked for
        std::string sha256;   // likewise
        std::int64_t bytes = 0;  // bytes hashed: the prefix plus every submitted byte
        bool ok = true;          // false when the prefix could not be read (the digests are then void)
    };

    BlockHasher(bool md5, bool sha256, int prefixFd = -1, std::int64_t prefixLength = 0);
    ~BlockHasher();
    BlockHasher(const BlockHasher&) = delete;
    BlockHasher& operator=(const BlockHasher&) = delete;

    // The next block to fill (kBlockSize bytes); waits while every block is still being hashed.
    char* AcquireBlock();
    // Hands the block last acquired, holding `size` bytes, to the digests.
    void SubmitBlock(std::size_t size);
    // Hands `size` bytes at `data` to the digests, which read them there: the memory must stay
    // as it is until Finish. Waits while four blocks or ranges are still being hashed; none of
    // the hasher's own blocks may be acquired and unsubmitted meanwhile.
    void SubmitRange(const char* data, std::size_t size);
    // Bytes of the submitted blocks and ranges that every digest has taken so far (all of them
    // when no digest is asked for): a range's memory may change again up to there.
    std::int64_t HashedBytes() const;
    // Waits for the digests of everything submitted; call once.
    Result Finish();

private:
    static constexpr std::size_t kBlocks = 4;
    struct Worker {
        Digest digest;
        std::uint64_t done = 0;  // blocks hashed
        std::int64_t doneBytes = 0;  // their bytes
        std::thread thread;
        explicit Worker(Digest::Algorithm algorithm) : digest(algorithm) {}
    };

    void Work(Worker& worker);
    bool HashPrefix(Digest& digest);
    void Close();
    // Waits until the next entry of the ring is free again.
    void WaitForRoom();
    // Publishes the next entry of the ring.
    void Submit(const char* data, std::size_t size);

    // The hasher's own blocks, made when first lent; entry i of the ring uses block i.
    std::unique_ptr<char[]> m_blocks[kBlocks];
    // What each entry of the ring holds for the digests.
    const char* m_data[kBlocks] = {};
    std::size_t m_sizes[kBlocks] = {};
    bool m_digests = false;
    std::unique_ptr<Worker> m_md5;
    std::unique_ptr<Worker> m_sha256;
    int m_prefixFd;
    std::int64_t m_prefixLength;
    std::int64_t m_submittedBytes = 0;
    std::uint64_t m_produced = 0;  // blocks submitted

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closing = false;
    bool m_prefixFailed = false;
    std::atomic<bool> m_abandoned{false};
};

}  // namespace Velmora::UpdateManager
