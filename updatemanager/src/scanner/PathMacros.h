#pragma once
// Path macros of scanner definitions: "<pf86>", "<pf64>", "<data>" and "<user>" name the known
// folders of the platform layer. Thread-safe.

#include <string>

namespace Velmora::UpdateManager {

// The text with every path macro replaced, left to right. A token that is no macro, or whose
// folder cannot be had, stays as it is. "<pf64>" falls back to $SystemDrive + "\Program Files"
// only when the 64-bit program files folder cannot be had.
std::string ExpandPathMacros(const std::string& text);

}  // namespace Velmora::UpdateManager
