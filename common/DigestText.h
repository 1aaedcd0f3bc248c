#pragma once
// How a digest is written in the text the updater reads (release answers, signatures, its own
// records). Pure functions, any thread.

#include <string_view>

namespace Velmora {

// True for 64 hexadecimal digits of either case: a SHA-256 as text.
bool IsSha256Hex(std::string_view text);

}  // namespace Velmora
