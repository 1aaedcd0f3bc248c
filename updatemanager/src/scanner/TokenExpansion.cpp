/*
 * Edits a copy of the text in place while one search position moves forward past each token.
 */
#include "scanner/TokenExpansion.h"

namespace Velmora::UpdateManager {

std::string ExpandTokens(const std::string& text,
                         const std::function<std::optional<std::string>(const std::string& name)>& replace) {
    std::string result = text;
    std::string::size_type pos = 0;
    while (true) {
        const auto open = result.find('<', pos);
        if (open == std::string::npos) break;
        const auto close = result.find('>', open);
        if (close == std::string::npos) break;
        const auto value = replace(result.substr(open + 1, close - open - 1));
        if (value) {
            result.replace(open, close - open + 1, *value);
            // Continues behind the inserted text: if "<a>/x" becomes "<b>/x", the position is 3,
            // so "<b>" is not taken for a token.
            pos = open + value->size();
        } else {
            pos = close + 1;
        }
    }
    return result;
}

}  // namespace Velmora::UpdateManager
