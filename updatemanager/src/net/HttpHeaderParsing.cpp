/*
 * Picks single values out of header text by string scanning and reports a missing piece through an
 * empty string or a RangeTotal code. The extension is cut from the file name found first, so both
 * follow the same splitting and quote rules. The range total is read separately, digit by digit.
 */
#include "net/HttpHeaderParsing.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <limits>
#include <vector>

namespace Velmora::UpdateManager {

std::string FileNameFromDisposition(const std::string& value) {
    std::vector<std::string> parts;
    boost::algorithm::split(parts, value, boost::algorithm::is_any_of("; "), boost::algorithm::token_compress_on);
    for (const auto& part : parts) {
        if (part.compare(0, 9, "filename=") == 0 && part.size() >= 9) {
            return boost::algorithm::trim_copy_if(part.substr(9), boost::algorithm::is_any_of("\""));
        }
    }
    return {};
}

std::string ExtensionFromDisposition(const std::string& value) {
    const std::string name = FileNameFromDisposition(value);
    const auto dot = name.find_last_of('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

RangeTotal ReadContentRangeTotal(const std::string& contentRange, std::uint64_t& total) {
    const auto slash = contentRange.find_last_of('/');
    if (slash == std::string::npos) {
        return RangeTotal::NoSlash;
    }
    std::size_t i = slash + 1;
    while (i < contentRange.size() && (contentRange[i] == ' ' || contentRange[i] == '\t')) {
        ++i;
    }
    const std::size_t firstDigit = i;
    std::uint64_t value = 0;
    for (; i < contentRange.size() && contentRange[i] >= '0' && contentRange[i] <= '9'; ++i) {
        const auto digit = static_cast<std::uint64_t>(contentRange[i] - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently: after
        // 1844674407370955161 a digit 5 still fits (the 64-bit maximum), while a 6 is Malformed.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return RangeTotal::Malformed;
        }
        value = value * 10 + digit;
    }
    if (i == firstDigit) {
        return RangeTotal::Malformed;
    }
    total = value;
    return RangeTotal::Read;
}

}  // namespace Velmora::UpdateManager
