#pragma once
// This machine's rollout cohort: a random 64-bit number drawn once and kept in
// <state folder>/cohort (16 lower-case hex digits and a line end, mode 0600). It decides, with
// the SKU and the version, whether a staged release is offered here (ReleaseSelection); it is
// never sent to a server and never logged. Any thread; every call does file I/O. Nothing throws.

#include <cstdint>
#include <string>

namespace Velmora::UpdateManager {

class RolloutCohort {
public:
    // The cohort kept in `stateFolder` ($XDG_STATE_HOME/updater). A missing file is made (of
    // two processes that make it at once, both get the one that lands); a file that is not
    // this user's own, is a link, or holds no cohort is replaced by a new draw (a warning). When
    // nothing can be stored the new draw serves this run only (a warning).
    static std::uint64_t Load(const std::string& stateFolder);

    // A new random cohort (for a run that has nowhere to keep one).
    static std::uint64_t Draw();

    // The file's text for `cohort`, and the cohort of a file's text (nothing when it holds none).
    static std::string Text(std::uint64_t cohort);
    static bool Parse(const std::string& text, std::uint64_t& cohort);
};

}  // namespace Velmora::UpdateManager
