#pragma once
// Finds a product's version in the top-level "version" member of a JSON file.
// Immutable after construction; thread-safe.

#include "scanner/FileVersionFinder.h"

namespace Velmora::UpdateManager {

class JsonVersionFinder : public FileVersionFinder {
public:
    using FileVersionFinder::FileVersionFinder;
    ~JsonVersionFinder() override;

    // An unreadable file, invalid JSON or a missing "version" is logged (warning) and answers
    // false with `version` unchanged; an empty "version" empties `version` and answers false.
    bool FindVersion(std::string& version, bool& exists) const override;
};

}  // namespace Velmora::UpdateManager
