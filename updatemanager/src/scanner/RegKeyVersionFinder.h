#pragma once
// Finds a product's version in the version resource of a file inside the folder that a registry
// string value names. Immutable after construction; thread-safe.
// Registry names and paths are UTF-8 strings here (the registry's UTF-16 converted on reading).

#include <optional>
#include <string>

#include "platform/Registry.h"
#include "scanner/VersionFinder.h"

namespace Velmora::UpdateManager {

// The predefined key a key path starts with (compared without regard to case), or nothing,
// which is logged on "external".
std::optional<Platform::RegistryRoot> ParseRegistryRoot(const std::string& keyPath);

class RegKeyVersionFinder : public VersionFinder {
public:
    // `fullKey` is the key path and the value name after its last "/" or "\" (both the whole
    // text when it has neither); `file` is relative to the folder the value names, with
    // `subFolder` (may be empty) in between.
    RegKeyVersionFinder(const std::string& fullKey, const std::string& file, const std::string& subFolder);
    ~RegKeyVersionFinder() override;

    bool FindVersion(std::string& version, bool& exists) const override;

    const std::string& KeyPath() const { return m_keyPath; }
    const std::string& ValueName() const { return m_valueName; }
    const std::string& File() const { return m_file; }
    const std::string& SubFolder() const { return m_subFolder; }

private:
    std::string m_keyPath;
    std::string m_valueName;
    std::string m_file;
    std::string m_subFolder;
};

}  // namespace Velmora::UpdateManager
