#include "scanner/FileVersionFinder.h"

#include <boost/filesystem/operations.hpp>

#include "common/Log.h"
#include "platform/FileVersion.h"
#include "scanner/PathMacros.h"

namespace Velmora::UpdateManager {

bool GetFileVersion(const std::string& path, std::string& version) {
    // Paths are UTF-8 here and reach the file system unchanged, whatever characters they hold.
    const auto fixed = Platform::ReadFixedFileVersion(path);
    if (!fixed) return false;
    // Only the major version is cut to 8 bits; the minor keeps its 16 (1.300 stays 1.300).
    version = std::to_string((fixed->fileVersionMS >> 16) & 0xFF) + "." +
              std::to_string(fixed->fileVersionMS & 0xFFFF) + "." +
              std::to_string(fixed->fileVersionLS >> 16) + "." + std::to_string(fixed->fileVersionLS & 0xFFFF);
    return true;
}

FileVersionFinder::FileVersionFinder(const std::string& path) : m_path(ExpandPathMacros(path)) {}

FileVersionFinder::~FileVersionFinder() = default;

bool FileVersionFinder::PathExists() const {
    boost::system::error_code error;
    return boost::filesystem::exists(m_path, error) && !error;
}

bool FileVersionFinder::FindVersion(std::string& version, bool& exists) const {
    exists = PathExists();
    if (!exists) return false;
    const bool found = GetFileVersion(m_path.string(), version);
    if (found) {
        VELMORA_LOG("update_manager", LogDebug,
                    "FileVersion: Found version " << version << " for item " << m_path.string());
    }
    return found;
}

}  // namespace Velmora::UpdateManager
