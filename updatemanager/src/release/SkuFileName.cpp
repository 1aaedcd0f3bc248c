#include "release/SkuFileName.h"

#include <openssl/evp.h>

#include <cstddef>

namespace Velmora::UpdateManager {
namespace {

const char kHex[] = "0123456789ABCDEF";
// Longer names (a SKU of some hundred bytes) would pass the file system's limit: such a SKU is
// named by its SHA-256 instead.
const std::size_t kMaxNameBytes = 200;

std::string Sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kLowerHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kLowerHex[digest[i] >> 4];
        hex += kLowerHex[digest[i] & 0xf];
    }
    return hex;
}

}  // namespace

std::string SkuFileName(const std::string& sku) {
    std::string name;
    for (std::size_t i = 0; i < sku.size(); ++i) {
        const auto c = static_cast<unsigned char>(sku[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || (c == '.' && i > 0);
        if (plain) {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += kHex[c >> 4];
            name += kHex[c & 0xf];
        }
    }
    if (name.size() > kMaxNameBytes) name = "sha256-" + Sha256Hex(sku);
    return name;
}

}  // namespace Velmora::UpdateManager
