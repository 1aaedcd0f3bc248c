#pragma once
// Takes the MD5 and/or SHA-256 of a byte stream on threads of their own (one per digest), so that
// hashing runs beside receiving and writing. Bytes travel in 1 MiB blocks lent by the hasher:
// the writer fills a block, submits it, and takes the next; four blocks bound the memory (one when
// no digest is asked for). Optionally the first `prefixLength` bytes of a file are hashed first,
// read from its descriptor on the digest threads (the part of a resumed file this pass did not
// write). One thread fills and submits; Finish (or destruction) joins the digest threads.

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
    // Waits for the digests of everything submitted; call once.
    Result Finish();

private:
    static constexpr std::size_t kBlocks = 4;
    struct Worker {
        Digest digest;
        std::uint64_t done = 0;  // blocks hashed
        std::thread thread;
        explicit Worker(Digest::Algorithm algorithm) : digest(algorithm) {}
    };

    void Work(Worker& worker);
    bool HashPrefix(Digest& digest);
    void Close();

    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::size_t m_sizes[kBlocks] = {};
    std::unique_ptr<Worker> m_md5;
    std::unique_ptr<Worker> m_sha256;
    int m_prefixFd;
    std::int64_t m_prefixLength;
    std::int64_t m_submittedBytes = 0;
    std::uint64_t m_produced = 0;  // blocks submitted

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_closing = false;
    bool m_prefixFailed = false;
    std::atomic<bool> m_abandoned{false};
};

}  // namespace Velmora::UpdateManager
