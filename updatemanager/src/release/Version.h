#pragma once
// Dotted version texts as comparable numbers: four 16-bit fields packed into 64 bits.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::UpdateManager {

// "1.6.2.852" -> 1<<48 | 6<<32 | 2<<16 | 852. Fewer than two parts reads as 0 (so "unknown",
// "not_installed" and "" are 0); parts after the fourth are ignored. Throws
// boost::bad_lexical_cast for a part that is not an optionally signed 16-bit decimal number.
std::uint64_t ParseVersion(const std::string& text);

// Whether the text is a version by the one rule for versions from outside (the command line's
// --installed-version, a server's release, the installed-version record): two to four numbers
// between dots, each of one to five decimal digits and at most 65535, and nothing else (no sign,
// no blank, no fifth part), so at most 23 bytes.
bool IsVersionText(const std::string& text);

// The text's number when it is a version by IsVersionText other than 0; nothing otherwise.
// Never throws.
std::optional<std::uint64_t> TryParseVersion(const std::string& text);

// The text cut at every '.', empty parts kept ("1..2" -> "1", "", "2"; "" -> one empty part).
std::vector<std::string> SplitVersionParts(const std::string& text);

}  // namespace Velmora::UpdateManager
