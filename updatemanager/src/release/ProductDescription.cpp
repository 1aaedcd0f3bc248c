#include "release/ProductDescription.h"

#include <boost/filesystem.hpp>
#include <cctype>

#include "common/DigestText.h"
#include "common/Log.h"
#include "common/Resources.h"
#include "platform/FileAccess.h"
#include "platform/OsVersion.h"
#include "platform/PrivateFile.h"
#include "release/ReleaseSignature.h"
#include "release/SkuFileName.h"
#include "release/Version.h"

namespace Velmora::UpdateManager {
namespace {

const char* const kChannel = "description";
const char* const kPrefix = "Velmora::UpdateManager::ProductDescription::AddResourceServerInfo";

std::optional<std::string>& ResourcesFolderOverride() {
    static std::optional<std::string> folder;
    return folder;
}

std::string ResourcesFolder() {
    if (ResourcesFolderOverride()) return *ResourcesFolderOverride();
    return Resources::GetInstance()->GetResourcesFolder();
}

// Writes the release notes under <resources folder>temp and answers the file's "file://" URL,
// or empty when nothing could be written. The resources folder and its "temp" are the updater's
// own: the notes are never written through a link there (nor through one at their name).
std::string WriteReleaseNotes(const ProductKey& key, const std::string& notes) {
    namespace fs = boost::filesystem;
    const std::string tempFolder = ResourcesFolder() + "temp";
    try {
        if (!fs::exists(fs::path(GetParentFolder(tempFolder)))) return std::string();
    } catch (const fs::filesystem_error& e) {
        VELMORA_LOG(kChannel, LogError, kPrefix << ": " << e.what() << "\n[LOG] ## dest_dir = " << tempFolder);
        return std::string();
    }
    std::string error;
    const fs::path file = fs::path(tempFolder) / (SkuFileName(key.type + "_" + key.id) + ".html");
    if (!Platform::MakeOwnFolder(tempFolder, 2, &error) || !Platform::ReplaceFile(file.string(), notes, &error)) {
        VELMORA_LOG(kChannel, LogError, kPrefix << error << "\n[LOG] ## dest_dir = " << tempFolder);
        return std::string();
    }
    // The usual form on both systems: file:///home/u/x.html, file:///C:/Users/u/x.html.
    std::string path = fs::absolute(file).generic_string();
    if (path.empty() || path.front() != '/') path.insert(0, 1, '/');
    return "file://" + path;
}

// One part of a platform version, read as the C library's unsigned-long conversion would read
// it where that type has 32 bits, then cut to 16 bits. Nothing when the text holds no number or
// one beyond 32 bits.
std::optional<std::uint32_t> ReadVersionPart(const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return std::nullopt;
    std::uint64_t value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
        if (value > 0xFFFFFFFFull) return std::nullopt;
        ++pos;
    }
    auto result = static_cast<std::uint32_t>(value);
    if (negative) result = static_cast<std::uint32_t>(0u - result);
    return result;
}

// The three numbers of a platform version, each cut to 16 bits; parts absent from the text take
// the given values. `servicePackStep` is added to a present service pack (wrapping in 16 bits).
// Nothing when a present part does not read.
std::optional<Platform::OsVersion> ReadPlatformVersion(const std::string& text, std::uint16_t absentMinor,
                                                       std::uint16_t absentServicePack,
                                                       std::uint16_t servicePackStep) {
    const std::vector<std::string> parts = SplitVersionParts(text);
    Platform::OsVersion version;
    const auto major = ReadVersionPart(parts[0]);
    if (!major) return std::nullopt;
    version.majorVersion = static_cast<std::uint16_t>(*major);
    version.minorVersion = absentMinor;
    if (parts.size() > 1) {
        const auto minor = ReadVersionPart(parts[1]);
        if (!minor) return std::nullopt;
        version.minorVersion = static_cast<std::uint16_t>(*minor);
    }
    version.servicePackMajor = absentServicePack;
    if (parts.size() > 2) {
        const auto servicePack = ReadVersionPart(parts[2]);
        if (!servicePack) return std::nullopt;
        version.servicePackMajor = static_cast<std::uint16_t>(*servicePack + servicePackStep);
    }
    return version;
}

std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The item's "deltas": every entry with a SHA-256 to start from, a link, a positive size and a
// SHA-256 of its own; the others are left out (logged at info: a server's slip costs only the
// delta update).
std::vector<ReleaseDelta> ReadDeltas(const boost::property_tree::ptree& item, const std::string& sku) {
    std::vector<ReleaseDelta> deltas;
    const auto list = item.get_child_optional("deltas");
    if (!list) return deltas;
    int index = 0;
    for (const auto& [name, entry] : *list) {
        ReleaseDelta delta;
        delta.fromSha256 = LowerCase(entry.get<std::string>("from_sha256", std::string()));
        delta.permalink = entry.get<std::string>("permalink", std::string());
        delta.size = entry.get<std::int64_t>("size", 0);
        delta.sha256 = LowerCase(entry.get<std::string>("sha256", std::string()));
        if (name.empty() && IsSha256Hex(delta.fromSha256) && !delta.permalink.empty() && delta.size > 0 &&
            IsSha256Hex(delta.sha256)) {
            deltas.push_back(std::move(delta));
        } else {
            VELMORA_LOG(kChannel, LogInfo, "Entry " << index << " of the deltas of " << sku << " does not read; left out");
        }
        ++index;
    }
    return deltas;
}

void LogUnreadablePlatformVersion(const char* which, const std::string& text) {
    VELMORA_LOG(kChannel, LogWarning,
                "Unreadable platform " << which << " version '" << text << "': latest update treated as unsupported");
}

}  // namespace

ProductDescription::ProductDescription(const ProductKey& key_, const std::string& name_,
                                       const std::string& localVersion_, const std::string& spareText_)
    : key(key_), name(name_), localVersion(localVersion_), spareText(spareText_) {}

void ProductDescription::SetResourcesFolderOverride(std::optional<std::string> folder) {
    ResourcesFolderOverride() = std::move(folder);
}

bool ProductDescription::AddResourceServerInfo(const boost::property_tree::ptree& item) {
    try {
        const std::string sku = item.get<std::string>("product_sku");
        const std::string id = item.get<std::string>("product_id", std::string());
        if (sku != key.id && id != key.id) return false;

        // Every required member is read before anything is stored, so a failure changes nothing.
        const std::string newName = name.empty() ? item.get<std::string>("name") : name;
        const std::string newInstallerUrl = item.get<std::string>("permalink");
        const std::string newLatestVersion = item.get<std::string>("version");
        std::string page = item.get<std::string>("links.product_page.href", std::string());
        if (page.empty()) page = item.get<std::string>("resources_site_link");

        ReleaseOffer newOffer;
        newOffer.sku = sku;
        newOffer.version = newLatestVersion;
        newOffer.size = item.get<std::int64_t>("size", 0);
        newOffer.sha256 = LowerCase(item.get<std::string>("sha256", std::string()));
        newOffer.signature = item.get<std::string>("signature", std::string());
        if (const auto expires = item.get_optional<std::string>("expires")) newOffer.expires = *expires;
        if (const auto rollout = item.get_optional<std::string>("rollout")) newOffer.rollout = *rollout;
        // Kept whether or not it is taken, so the release policy can say why it was not.
        offer = newOffer;
        // With release keys built in, an item is taken only when its signature signs the item's
        // own sku, version, size, SHA-256 (and expiry) under one of them.
        if (!ReleaseSignature::Trusted().Accepts(newOffer, key.id)) {
            VELMORA_LOG(kChannel, LogError, "Release signature missing or invalid for " << sku);
            return false;
        }

        const std::string notes = item.get<std::string>("release_notes_html", std::string());
        const std::string notesUrl = notes.empty() ? std::string() : WriteReleaseNotes(key, notes);

        platformMinVersion = item.get<std::string>("platform_min_version", std::string());
        platformMaxVersion = item.get<std::string>("platform_max_version", std::string());
        platformDisplayVersion = item.get<std::string>("platform_display_version", std::string());
        expectedSize = newOffer.size;
        checksum = item.get<std::string>("checksum", std::string());
        sha256 = newOffer.sha256;
        deltas = ReadDeltas(item, sku);
        signature = newOffer.signature;

        name = newName;
        installerUrl = newInstallerUrl;
        latestVersion = newLatestVersion;
        productPageUrl = page;
        releaseNotesUrl = notesUrl;
        return true;
    } catch (const boost::property_tree::ptree_error& e) {
        VELMORA_LOG(kChannel, LogError, kPrefix << ": parse error: " << e.what());
        return false;
    }
}

void ProductDescription::SelectUninstaller() {
    uninstallerIndex = 0;
    if (uninstallerPaths.empty() ||
        (!uninstallerMinVersion.empty() && ParseVersion(localVersion) < ParseVersion(uninstallerMinVersion))) {
        uninstallerPresent = false;
        return;
    }
    uninstallerPresent = false;
    for (std::size_t i = 0; i < uninstallerPaths.size(); ++i) {
        // An entry we may not even test (no permission on a parent) counts as absent.
        boost::system::error_code error;
        uninstallerPresent = boost::filesystem::exists(boost::filesystem::path(uninstallerPaths[i]), error);
        if (uninstallerPresent) {
            uninstallerIndex = static_cast<std::int32_t>(i);
            return;
        }
    }
}

bool ProductDescription::SupportsOS() const {
    bool result = true;
    if (!platformMinVersion.empty()) {
        const auto minimum = ReadPlatformVersion(platformMinVersion, 0, 0, 0);
        if (!minimum) LogUnreadablePlatformVersion("minimum", platformMinVersion);
        result = minimum && IsWindowsVersionOrGreater(minimum->majorVersion, minimum->minorVersion,
                                                      minimum->servicePackMajor);
    }
    if (!platformMaxVersion.empty()) {
        // The running system must lie below the next service pack after the maximum.
        const auto beyond = ReadPlatformVersion(platformMaxVersion, 65535, 65535, 1);
        if (!beyond) LogUnreadablePlatformVersion("maximum", platformMaxVersion);
        result = result && beyond &&
                 !IsWindowsVersionOrGreater(beyond->majorVersion, beyond->minorVersion, beyond->servicePackMajor);
    }
    return result;
}

void ProductDescription::CopyLocalPartFrom(const ProductDescription& other) {
    key = other.key;
    name = other.name;
    localVersion = other.localVersion;
    uninstallerPaths = other.uninstallerPaths;
    uninstallerPresent = other.uninstallerPresent;
    uninstallerMinVersion = other.uninstallerMinVersion;
    uninstallerIndex = other.uninstallerIndex;
    spareText = other.spareText;
    queryServer = other.queryServer;
    properties = other.properties;
}

std::string GetParentFolder(const std::string& path) {
    std::string text = path;
    while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    const auto last = text.rfind('/');
    return last == std::string::npos ? std::string() : text.substr(0, last);
}

bool IsWindowsVersionOrGreater(std::uint16_t major, std::uint16_t minor, std::uint16_t servicePackMajor) {
    const Platform::OsVersion running = Platform::GetOsVersion();
    if (running.majorVersion != major) return running.majorVersion > major;
    if (running.minorVersion != minor) return running.minorVersion > minor;
    return running.servicePackMajor >= servicePackMajor;
}

}  // namespace Velmora::UpdateManager
