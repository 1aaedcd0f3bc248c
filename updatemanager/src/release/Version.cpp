/*
 * Turns dotted version texts into numbers that compare in version order. ParseVersion is the
 * lenient reader and may throw; TryParseVersion puts the strict IsVersionText in front of it, so a
 * malformed text gives nothing instead of an exception.
 */
#include "release/Version.h"

#include <boost/lexical_cast.hpp>
#include <vector>

namespace Velmora::UpdateManager {

std::vector<std::string> SplitVersionParts(const std::string& text) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) return parts;
        start = dot + 1;
    }
}

std::uint64_t ParseVersion(const std::string& text) {
    const std::vector<std::string> parts = SplitVersionParts(text);
    if (parts.size() < 2) return 0;
    std::uint64_t result = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // lexical_cast to an unsigned 16-bit type takes a sign and wraps a minus, as required.
        const std::uint64_t field = i < parts.size() ? boost::lexical_cast<std::uint16_t>(parts[i]) : 0;
        result = (result << 16) | field;
    }
    return result;
}

bool IsVersionText(const std::string& text) {
    int parts = 1;
    int digits = 0;
    long value = 0;
    for (const char c : text) {
        if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
            value = 0;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            // Stopping at the sixth digit keeps the value from overflowing, and also refuses
            // "000001.2".
            if (++digits > 5 || value > 65535) return false;
        } else {
            return false;
        }
        if (parts > 4) return false;
    }
    // No dot follows the last part, so it is tested here: "1." fails.
    return digits > 0 && parts >= 2;
}

std::optional<std::uint64_t> TryParseVersion(const std::string& text) {
    if (!IsVersionText(text)) return std::nullopt;
    // Read by the rule above, so ParseVersion has nothing to refuse.
    const std::uint64_t value = ParseVersion(text);
    // ParseVersion uses 0 for "no version", so "0.0" gives nothing.
    if (value != 0) return value;
    return std::nullopt;
}

}  // namespace Velmora::UpdateManager
