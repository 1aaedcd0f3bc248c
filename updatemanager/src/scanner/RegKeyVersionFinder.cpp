#include "scanner/RegKeyVersionFinder.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "common/Log.h"
#include "scanner/FileVersionFinder.h"

namespace Velmora::UpdateManager {
namespace {

// The registry hands out at most 4096 bytes of UTF-16 text with its terminating zero, which
// the finder then narrows into 2048 bytes with its terminating zero.
constexpr std::size_t kMaxValueBytes = 4096;
constexpr std::size_t kMaxNarrowBytes = 2048;

std::size_t Utf16Units(const std::string& utf8) {
    std::size_t units = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++units;  // a lead byte starts a character
        if (c >= 0xF0) ++units;           // beyond the basic plane: a surrogate pair
    }
    return units;
}

// Appends a path part with one "\" between, unless the part brings its own separator.
void AppendPart(std::string& path, const std::string& part) {
    if (part.empty()) return;
    if (part[0] != '/' && part[0] != '\\') path += '\\';
    path += part;
}

}  // namespace

std::optional<Platform::RegistryRoot> ParseRegistryRoot(const std::string& keyPath) {
    if (boost::algorithm::istarts_with(keyPath, "HKEY_CURRENT_USER")) return Platform::RegistryRoot::CurrentUser;
    if (boost::algorithm::istarts_with(keyPath, "HKEY_LOCAL_MACHINE")) return Platform::RegistryRoot::LocalMachine;
    if (boost::algorithm::istarts_with(keyPath, "HKEY_CLASSES_ROOT")) return Platform::RegistryRoot::ClassesRoot;
    VELMORA_LOG("external", LogError,
                "Reg Key is none of {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT}\n The registrykey "
                "could not be resolved.");
    return std::nullopt;
}

RegKeyVersionFinder::RegKeyVersionFinder(const std::string& fullKey, const std::string& file,
                                         const std::string& subFolder)
    : m_file(file), m_subFolder(subFolder) {
    const auto split = fullKey.find_last_of("/\\");
    if (split == std::string::npos) {
        m_keyPath = fullKey;
        m_valueName = fullKey;
    } else {
        m_keyPath = fullKey.substr(0, split);
        m_valueName = fullKey.substr(split + 1);
    }
}

RegKeyVersionFinder::~RegKeyVersionFinder() = default;

bool RegKeyVersionFinder::FindVersion(std::string& version, bool& exists) const {
    exists = false;
    const auto root = ParseRegistryRoot(m_keyPath);
    if (!root) return false;
    const auto slash = m_keyPath.find('\\');
    const std::string subKey = slash == std::string::npos ? m_keyPath : m_keyPath.substr(slash + 1);

    auto value = Platform::ReadRegistryString(*root, subKey, m_valueName, Platform::RegistryView::Registry64);
    if (!value) value = Platform::ReadRegistryString(*root, subKey, m_valueName, Platform::RegistryView::Default);
    if (!value) return false;
    // A string value ends at its first zero character.
    const auto zero = value->find('\0');
    if (zero != std::string::npos) value->resize(zero);
    // Too long a value is unreadable rather than silently cut into a wrong folder.
    if ((Utf16Units(*value) + 1) * 2 > kMaxValueBytes || value->size() + 1 > kMaxNarrowBytes) return false;

    std::string filePath = *value;
    AppendPart(filePath, m_subFolder);
    AppendPart(filePath, m_file);
    const std::string nativePath = Platform::WinePathToNative(filePath);

    boost::system::error_code error;
    if (!boost::filesystem::exists(nativePath, error) || error) return false;
    exists = true;
    const bool found = GetFileVersion(nativePath, version);
    if (found) {
        VELMORA_LOG("update_manager", LogDebug,
                    "RegKeyVersion: Found version " << version << " for item " << m_keyPath << "/" << m_valueName);
    }
    return found;
}

}  // namespace Velmora::UpdateManager
