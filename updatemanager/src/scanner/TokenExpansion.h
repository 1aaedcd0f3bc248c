#pragma once
// The "<name>" token walk shared by path macros and product placeholders: one left-to-right pass
// over a text, each token replaced or kept as the caller decides. Thread-safe (no state).

#include <functional>
#include <optional>
#include <string>

namespace Velmora::UpdateManager {

// The text with each "<name>" token replaced by replace(name), left to right. A token for which
// replace gives nothing stays as it is; a replacement is never expanded again. The walk stops at
// a "<" with no ">" after it. The name is what stands between "<" and the first ">" after it.
std::string ExpandTokens(const std::string& text,
                         const std::function<std::optional<std::string>(const std::string& name)>& replace);

}  // namespace Velmora::UpdateManager
