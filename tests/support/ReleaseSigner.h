#pragma once
// Test side of signed releases: an Ed25519 key pair (made in memory or read from a PEM file)
// that signs release messages with OpenSSL, plus the SHA-256 of a text. Used by one thread.

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace Velmora::TestSupport {

class ReleaseSigner {
public:
    ReleaseSigner();                                  // a fresh key pair
    explicit ReleaseSigner(const std::string& pemFile);  // the private key of a PEM file

    // The public key in the build setting's form (base64 of the 32 raw bytes).
    std::string PublicKeyBase64() const;
    // The base64 of the 64-byte signature of `message`.
    std::string Sign(const std::string& message) const;

    static std::string Base64(const std::string& bytes);
    static std::string Sha256Hex(const std::string& data);
    static std::string UpperCase(std::string text);  // hex as some servers write it

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
};

}  // namespace Velmora::TestSupport
