#pragma once
// Bytes for file tests and their digests, computed by Poco's engines (other code than the
// product's own OpenSSL digests): noise that compresses as poorly as an installer, and MD5 and
// SHA-256 in lower-case hexadecimal. Header-only; pure.

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>
#include <Poco/SHA2Engine.h>

#include <cstdint>
#include <string>

namespace Velmora::TestSupport {

// `size` bytes of a linear congruential sequence: the same for the same seed, different for
// another.
inline std::string NoiseBytes(std::size_t size, unsigned seed = 7) {
    std::string bytes(size, '\0');
    std::uint32_t x = seed;
    for (auto& c : bytes) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

inline std::string Md5Of(const std::string& data) {
    Poco::MD5Engine engine;
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

inline std::string Sha256Of(const std::string& data) {
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

}  // namespace Velmora::TestSupport
