#pragma once
// Several finders tried in order; also tells "installed in an unknown version" ("unknown") from
// "not installed" ("not_installed"). Owns its finders; movable, not copyable.

#include <memory>
#include <vector>

#include "scanner/VersionFinder.h"

namespace Velmora::UpdateManager {

class VersionFinderSet : public VersionFinder {
public:
    VersionFinderSet() = default;
    VersionFinderSet(VersionFinderSet&&) = default;
    VersionFinderSet& operator=(VersionFinderSet&&) = default;
    ~VersionFinderSet() override;

    void Add(std::unique_ptr<VersionFinder> finder);
    std::size_t Count() const { return m_finders.size(); }
    const std::vector<std::unique_ptr<VersionFinder>>& Finders() const { return m_finders; }

    // The first finder's version that is found. Otherwise false, with version "not_installed"
    // when no finder's file exists and "unknown" (or what the finders left) when one does.
    bool FindVersion(std::string& version, bool& exists) const override;

private:
    std::vector<std::unique_ptr<VersionFinder>> m_finders;
};

}  // namespace Velmora::UpdateManager
