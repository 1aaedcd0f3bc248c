#pragma once
// Finds a product's version in the version resource of one of its program files.
// Immutable after construction; thread-safe.

#include <boost/filesystem/path.hpp>
#include <string>

#include "scanner/VersionFinder.h"

namespace Velmora::UpdateManager {

// The fixed file version of the file's version resource as "a.b.c.d" (of the major version only
// the low 8 bits count, so 300 reads as 44). False when the file has none or cannot be read.
bool GetFileVersion(const std::string& path, std::string& version);

class FileVersionFinder : public VersionFinder {
public:
    // `path` (UTF-8) after ExpandPathMacros.
    explicit FileVersionFinder(const std::string& path);
    ~FileVersionFinder() override;

    bool FindVersion(std::string& version, bool& exists) const override;
    const boost::filesystem::path& Path() const { return m_path; }

protected:
    // Whether an entry exists at the path; a file-system error counts as "no".
    bool PathExists() const;

    boost::filesystem::path m_path;
};

}  // namespace Velmora::UpdateManager
