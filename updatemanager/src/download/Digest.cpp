/*
 * Wraps one OpenSSL EVP context: the constructor picks the algorithm and starts it, each Update
 * adds bytes, and FinishHex closes the digest and spells its raw bytes as text.
 */
#include "download/Digest.h"

#include <openssl/evp.h>

#include <boost/algorithm/string/predicate.hpp>
#include <stdexcept>

namespace Velmora::UpdateManager {

struct Digest::Context {
    EVP_MD_CTX* context = nullptr;
    ~Context() { EVP_MD_CTX_free(context); }
};

Digest::Digest(Algorithm algorithm) : m_context(new Context) {
    m_context->context = EVP_MD_CTX_new();
    const EVP_MD* type = algorithm == Algorithm::Md5 ? EVP_md5() : EVP_sha256();
    // m_context is already constructed when this throws, so its destructor still frees the EVP
    // context; EVP_MD_CTX_free accepts null.
    if (m_context->context == nullptr || EVP_DigestInit_ex(m_context->context, type, nullptr) != 1) {
        throw std::runtime_error("cannot set up the digest");
    }
}

// Defined here because unique_ptr needs the complete Context to delete it.
Digest::~Digest() = default;

void Digest::Update(const void* data, std::size_t size) {
    if (size > 0) EVP_DigestUpdate(m_context->context, data, size);
}

std::string Digest::FinishHex() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context->context, value, &length);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: 0xAF gives "af".
        hex += kHex[value[i] >> 4];
        hex += kHex[value[i] & 0x0F];
    }
    return hex;
}

bool Digest::SameHex(const std::string& a, const std::string& b) { return boost::algorithm::iequals(a, b); }

}  // namespace Velmora::UpdateManager
