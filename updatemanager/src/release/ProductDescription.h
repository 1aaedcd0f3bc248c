#pragma once
// Everything known about one product: a local part (identity, installed version, uninstallers)
// filled by whoever registers it, and a server part filled from the resources server's answer.
// A plain value, copied field by field; not shared between threads while it changes.

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "release/ProductKey.h"
#include "release/ReleaseDelta.h"
#include "release/ReleaseOffer.h"

namespace Velmora::UpdateManager {

class ProductDescription {
public:
    ProductDescription() = default;
    ProductDescription(const ProductKey& key, const std::string& name, const std::string& localVersion,
                       const std::string& spareText);

    // Takes over one item of the resources server's answer when its "product_sku" or "product_id"
    // equals the key's id. False for another product's item, when a required member is missing,
    // or, when this program was built with release keys, when the item's signature is missing or
    // does not sign its own sku, version, size, sha256 and expiry (both logged on "description");
    // the server part is then unchanged, but for `offer`, which records every item of this
    // product whose required members read, taken or not.
    bool AddResourceServerInfo(const boost::property_tree::ptree& item);

    // Sets uninstallerPresent/uninstallerIndex from the paths, the minimum version and the local
    // version. Throws ParseVersion's boost::bad_lexical_cast for a malformed version text.
    void SelectUninstaller();

    // Whether the running system lies within the platform minimum and maximum versions.
    bool SupportsOS() const;

    // Copies the local part (key through properties) from `other`; the server part stays.
    void CopyLocalPartFrom(const ProductDescription& other);

    // Tests only: the resources folder the release notes file is written under (nullopt: the
    // process's Resources folder, which this system never sets). Not for concurrent use.
    static void SetResourcesFolderOverride(std::optional<std::string> folder);

    // Local part.
    ProductKey key;
    std::string name;
    std::string localVersion;
    std::vector<std::string> uninstallerPaths;
    bool uninstallerPresent = false;
    std::string uninstallerMinVersion;
    std::int32_t uninstallerIndex = 0;
    std::string spareText;
    bool queryServer = true;
    boost::property_tree::ptree properties;

    // Server part: empty until AddResourceServerInfo succeeds.
    std::string latestVersion;
    std::string installerUrl;
    std::string productPageUrl;
    std::string releaseNotesUrl;  // "file://" URL of the local release notes copy, or empty
    std::string platformMinVersion;
    std::string platformMaxVersion;
    std::string platformDisplayVersion;
    std::int64_t expectedSize = 0;
    std::string checksum;
    std::string sha256;     // the installer's expected SHA-256, lower-case hex; empty when unknown
    std::string signature;  // the release's signature as the item gave it (base64), or empty
    // The item's "deltas": patches that make the release out of earlier ones (entries that do not
    // read are left out); not signed.
    std::vector<ReleaseDelta> deltas;
    // The release the last item for this product offered, as stated and before any check (set
    // also when its signature refused it); nothing until an item was read.
    std::optional<ReleaseOffer> offer;
};

// The path's folder: trailing separators removed, text before the last "/" or "\" with every
// separator written as this platform's own ("/"); empty when there is no separator.
std::string GetParentFolder(const std::string& path);

// Whether the running system's version (platform layer: major.minor.service pack) is at least
// the given one, compared field by field in that order.
bool IsWindowsVersionOrGreater(std::uint16_t major, std::uint16_t minor, std::uint16_t servicePackMajor);

}  // namespace Velmora::UpdateManager
