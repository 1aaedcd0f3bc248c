#pragma once
// One way of finding which version of a product is installed. Finders hold no mutable state;
// FindVersion reads the disk (or registry) afresh and may run on any thread.

#include <string>

namespace Velmora::UpdateManager {

class VersionFinder {
public:
    virtual ~VersionFinder();

    // True when a version was found and written into `version`. `exists` tells whether the
    // finder's file exists, whether or not a version could be read from it. A finder that finds
    // nothing leaves `version` as it was unless its own contract says otherwise.
    virtual bool FindVersion(std::string& version, bool& exists) const = 0;
};

}  // namespace Velmora::UpdateManager
