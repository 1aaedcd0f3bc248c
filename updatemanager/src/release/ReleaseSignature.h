#pragma once
// The Ed25519 check of a signed release: the message a publisher signs, built from a release
// item's own fields, and its test against a set of public keys (by default the ones this program
// was built with). Immutable after construction, so any thread may use one; no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "release/ReleaseOffer.h"

namespace Velmora::UpdateManager {

// The build setting's text: base64 public keys separated by ';', empty when releases are not
// signed. Defined by the small keys library the executable links, so a program with other keys
// costs one compile and one link.
const char* BuiltInReleasePublicKeys();

class ReleaseSignature {
public:
    // `keyList`: keys in the build setting's form (base64 of the 32 raw key bytes, ';' between
    // keys; empty pieces ignored). A piece that is not such a key is left out but still makes
    // signatures required, so a damaged setting refuses every release instead of none.
    explicit ReleaseSignature(const std::string& keyList);

    // The keys releases are checked against: the built-in ones, or the test override.
    static const ReleaseSignature& Trusted();
    // Tests only: replaces the built-in keys (nullopt: back to them). Not for concurrent use.
    static void SetTrustedOverride(std::optional<std::string> keyList);

    // Whether a release must carry a valid signature (the key list was not empty).
    bool Required() const { return m_required; }
    std::size_t KeyCount() const { return m_keys.size(); }

    // The UTF-8 text signed for a release; `sha256` as lower-case hex. Without an expiry it is
    // the version-1 text; with one, the version-2 text: first line "updater-release-v2" and one
    // more line "expires=<expires>" (as written) after the sha256 line.
    static std::string Message(const std::string& sku, const std::string& version, std::int64_t size,
                               const std::string& sha256,
                               const std::optional<std::string>& expires = std::nullopt);

    // Whether `offer` may be taken as a release of the product `productSku`: always when no
    // signature is required; otherwise only when it names that product itself, states a positive
    // size and a SHA-256, and its signature signs its text (Message, with its expiry when it has
    // one) under one of the keys.
    bool Accepts(const ReleaseOffer& offer, const std::string& productSku) const;

    // Whether `signatureBase64` (strict base64 of the 64 signature bytes) signs `message` under
    // one of the keys. False for a malformed signature.
    bool Verify(const std::string& message, const std::string& signatureBase64) const;

    // Strict base64: the padded standard alphabet, canonical, no white space; nullopt otherwise.
    static std::optional<std::string> DecodeBase64(const std::string& text);
    // The one spelling DecodeBase64 accepts for `bytes`.
    static std::string EncodeBase64(const std::string& bytes);

private:
    std::vector<std::string> m_keys;  // raw 32-byte public keys
    bool m_required = false;
};

}  // namespace Velmora::UpdateManager
