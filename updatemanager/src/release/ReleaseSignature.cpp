/*
 * Checks that a release item was signed under one of a set of Ed25519 public keys. The constructor
 * cuts and decodes the key list once; Accepts then rebuilds the signed text from the item's own
 * fields with Message and hands it, with the item's signature, to Verify, which tries the keys in
 * turn. Keys and signatures pass through the same strict DecodeBase64. Trusted chooses between the
 * built-in key set and an override, which is the only shared state here that can change.
 */
#include "release/ReleaseSignature.h"

#include <openssl/evp.h>

#include <memory>

#include "common/DigestText.h"

namespace Velmora::UpdateManager {
namespace {

const std::size_t kPublicKeySize = 32;
const std::size_t kSignatureSize = 64;

// Handed out by reference, so that SetTrustedOverride changes the very object Trusted looks at.
std::optional<ReleaseSignature>& TrustedOverride() {
    static std::optional<ReleaseSignature> keys;
    return keys;
}

// '=' is not among them, so DecodeBase64 refuses padding anywhere but at the end.
bool IsBase64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool VerifyWithKey(const std::string& key, const std::string& message, const std::string& signature) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                    key.size()),
        &EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!pkey || !context) return false;
    // Ed25519 hashes the message itself: no digest is named.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Compared with 1 because an error can come back as a negative number, which would count as
    // true in a plain test.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace

ReleaseSignature::ReleaseSignature(const std::string& keyList) {
    std::string::size_type start = 0;
    // With "<=" an empty list still makes one pass, over one empty piece, and leaves m_required
    // false. The last piece sets start to size + 1, which ends the loop.
    while (start <= keyList.size()) {
        auto end = keyList.find(';', start);
        if (end == std::string::npos) end = keyList.size();
        const std::string piece = keyList.substr(start, end - start);
        if (!piece.empty()) {
            m_required = true;
            const auto key = DecodeBase64(piece);
            if (key && key->size() == kPublicKeySize) m_keys.push_back(*key);
        }
        start = end + 1;
    }
}

const ReleaseSignature& ReleaseSignature::Trusted() {
    // The reference points into the override itself, so it must not be kept across a call of
    // SetTrustedOverride.
    if (TrustedOverride()) return *TrustedOverride();
    static const ReleaseSignature builtIn(BuiltInReleasePublicKeys());
    return builtIn;
}

void ReleaseSignature::SetTrustedOverride(std::optional<std::string> keyList) {
    if (keyList) {
        TrustedOverride().emplace(*keyList);
    } else {
        TrustedOverride().reset();
    }
}

std::string ReleaseSignature::Message(const std::string& sku, const std::string& version, std::int64_t size,
                                      const std::string& sha256, const std::optional<std::string>& expires) {
    // The order and spelling of these lines are part of what was signed: changing a byte voids the
    // signatures already given.
    const std::string fields = "\nproduct_sku=" + sku + "\nversion=" + version + "\nsize=" + std::to_string(size) +
                               "\nsha256=" + sha256 + "\n";
    // The differing first line and the extra field tie the expiry to the signature: an item whose
    // "expires" was dropped or added gives another text and fails.
    if (!expires) return "updater-release-v1" + fields;
    return "updater-release-v2" + fields + "expires=" + *expires + "\n";
}

bool ReleaseSignature::Accepts(const ReleaseOffer& offer, const std::string& productSku) const {
    if (!m_required) return true;
    // The signed sku must be the product's own: "product_id" is not signed, so an item matched
    // through it could carry another product's genuinely signed release.
    if (offer.sku != productSku || offer.size <= 0 || !IsSha256Hex(offer.sha256)) return false;
    // The expiry only goes into the text here; whether it has passed is not tested.
    return Verify(Message(offer.sku, offer.version, offer.size, offer.sha256, offer.expires), offer.signature);
}

bool ReleaseSignature::Verify(const std::string& message, const std::string& signatureBase64) const {
    const auto signature = DecodeBase64(signatureBase64);
    if (!signature || signature->size() != kSignatureSize) return false;
    // One matching key is enough, so releases signed with an old and a new key both pass while
    // both are listed.
    for (const std::string& key : m_keys) {
        if (VerifyWithKey(key, message, *signature)) return true;
    }
    return false;
}

std::string ReleaseSignature::EncodeBase64(const std::string& bytes) {
    // Four characters for each three bytes begun, and one more for the zero EVP_EncodeBlock writes
    // at the end: 32 bytes need 44 + 1, and the resize below drops the extra one.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::optional<std::string> ReleaseSignature::DecodeBase64(const std::string& text) {
    // At least four characters are left after this, so the padding count can look at the last two.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        // Tested here because EVP_DecodeBlock by itself drops white space around the text.
        if (!IsBase64Character(text[i])) return std::nullopt;
    }
    // Room for the padded size: a 64-byte signature has 88 characters, which decode to 66 bytes,
    // and its two '=' take off the last 2.
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&bytes[0]),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    bytes.resize(static_cast<std::size_t>(length) - padding);
    // One text per byte string: other spellings (stray bits before the padding) are refused.
    if (EncodeBase64(bytes) != text) return std::nullopt;
    return bytes;
}

}  // namespace Velmora::UpdateManager
