#include "platform/KnownFolders.h"

#include <sstream>

// The xdg-user-dirs format, read the same way on every platform.

namespace Velmora::Platform {

std::optional<std::string> ReadUserDirsValue(const std::string& fileContent, const std::string& key,
                                             const std::string& home) {
    std::istringstream lines(fileContent);
    std::string line;
    std::optional<std::string> result;
    while (std::getline(lines, line)) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        if (line.compare(start, key.size() + 1, key + "=") != 0) continue;
        std::string value = line.substr(start + key.size() + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t'))
            value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        std::string expanded;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // The format allows \" and \\ escapes inside the quotes.
            if (value[i] == '\\' && i + 1 < value.size()) {
                expanded += value[++i];
            } else {
                expanded += value[i];
            }
        }
        if (expanded.rfind("$HOME", 0) == 0 && (expanded.size() == 5 || expanded[5] == '/')) {
            expanded = home + expanded.substr(5);
        }
        if (expanded.empty() || expanded.front() != '/') continue;  // only absolute paths count
        while (expanded.size() > 1 && expanded.back() == '/') expanded.pop_back();
        result = expanded;  // the last definition wins, as in a shell
    }
    return result;
}

}  // namespace Velmora::Platform
