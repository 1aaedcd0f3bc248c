#pragma once
// One running MD5 or SHA-256 digest (OpenSSL EVP), read out as lower-case hexadecimal. Not
// thread-safe: one thread feeds it; it may be moved to another thread between calls.
// Throws std::runtime_error when OpenSSL cannot set the digest up.

#include <cstddef>
#include <memory>
#include <string>

namespace Velmora::UpdateManager {

class Digest {
public:
    enum class Algorithm { Md5, Sha256 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void Update(const void* data, std::size_t size);
    // The digest of everything fed so far as lower-case hexadecimal; call once.
    std::string FinishHex();

    // True when two hexadecimal digests are the same, whatever the letter case of either.
    static bool SameHex(const std::string& a, const std::string& b);

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

}  // namespace Velmora::UpdateManager
