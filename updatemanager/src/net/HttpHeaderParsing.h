#pragma once
// Reading of the two response headers the HTTP client acts on: the file name in
// Content-Disposition and the resource's total length in a 416 answer's Content-Range.
// Free functions without state; any text is safe input.

#include <cstdint>
#include <string>

namespace Velmora::UpdateManager {

// The file name of a Content-Disposition value ("attachment; filename=Setup.zip"): the first
// part (parts split at ';' and ' ') starting with "filename=", its enclosing '"' removed; empty
// when there is none.
std::string FileNameFromDisposition(const std::string& value);

// The extension (from the last '.', dot included) of that file name; empty when it has no '.'.
std::string ExtensionFromDisposition(const std::string& value);

// What the part after the last '/' of a Content-Range value gives.
enum class RangeTotal {
    NoSlash,   // no '/' at all: the value says nothing about the total
    Malformed, // after the last '/': no digits after the blanks, or a number beyond 64 bits
    Read,      // the leading decimal number (after blanks) is in `total`
};
// `total` is written only for Read.
RangeTotal ReadContentRangeTotal(const std::string& contentRange, std::uint64_t& total);

}  // namespace Velmora::UpdateManager
