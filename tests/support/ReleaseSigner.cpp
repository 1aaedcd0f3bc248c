/*
 * Wraps one OpenSSL private key, generated or loaded in the constructor, and derives the public
 * key and signatures from it on request. Each OpenSSL failure becomes a std::runtime_error, so an
 * object that was constructed holds a key. The static helpers do not touch the key.
 */
#include "support/ReleaseSigner.h"

#include <openssl/pem.h>

#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "support/TestEnvironment.h"

namespace Velmora::TestSupport {

ReleaseSigner::ReleaseSigner() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    if (!m_key) throw std::runtime_error("no Ed25519 key made");
}

ReleaseSigner::ReleaseSigner(const std::string& pemFile) : m_key(nullptr, &EVP_PKEY_free) {
    FILE* file = std::fopen(pemFile.c_str(), "r");
    if (file == nullptr) throw std::runtime_error("cannot open " + pemFile);
    // The file is closed before the key is checked, so the throw below does not leak it.
    m_key.reset(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    if (!m_key) throw std::runtime_error("no private key in " + pemFile);
}

std::string ReleaseSigner::PublicKeyBase64() const {
    unsigned char raw[32];
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(m_key.get(), raw, &length) != 1) throw std::runtime_error("no raw public key");
    return Base64(std::string(reinterpret_cast<const char*>(raw), length));
}

std::string ReleaseSigner::Sign(const std::string& message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    // No digest is named because Ed25519 hashes the message itself; it also needs the one-shot
    // call instead of update and final.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        throw std::runtime_error("signing failed");
    }
    return Base64(std::string(reinterpret_cast<const char*>(signature), length));
}

std::string ReleaseSigner::Base64(const std::string& bytes) {
    // The qualifier is needed: an unqualified Base64 would find this member and recurse without
    // end.
    return TestSupport::Base64(bytes);
}

std::string ReleaseSigner::Sha256Hex(const std::string& data) {
    unsigned char digest[32];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("sha256 failed");
    }
    static const char* const kHex = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xAF gives "af".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

std::string ReleaseSigner::UpperCase(std::string text) {
    // toupper is undefined for negative values, hence the cast to unsigned char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace Velmora::TestSupport
