#include "scanner/PathMacros.h"

#include <cstdlib>
#include <optional>

#include "common/KnownFolderPath.h"

namespace Velmora::UpdateManager {
namespace {

std::optional<std::string> KnownFolder(KnownFolder folder) {
    std::string path;
    if (!GetKnownFolderPath(folder, path)) return std::nullopt;
    return path;
}

std::optional<std::string> MacroValue(const std::string& token) {
    if (token == "<pf86>") return KnownFolder(KnownFolder::ProgramFilesX86);
    if (token == "<data>") return KnownFolder(KnownFolder::ProgramData);
    if (token == "<user>") return KnownFolder(KnownFolder::Profile);
    if (token == "<pf64>") {
        if (auto folder = KnownFolder(KnownFolder::ProgramFilesX64)) return folder;
        const char* drive = std::getenv("SystemDrive");
        if (drive == nullptr || *drive == '\0') return std::nullopt;
        return std::string(drive) + "\\" + "Program Files";
    }
    return std::nullopt;
}

}  // namespace

std::string ExpandPathMacros(const std::string& text) {
    std::string result = text;
    std::string::size_type pos = 0;
    while (true) {
        const auto open = result.find('<', pos);
        if (open == std::string::npos) break;
        const auto close = result.find('>', open);
        if (close == std::string::npos) break;
        const auto value = MacroValue(result.substr(open, close - open + 1));
        if (value) {
            result.replace(open, close - open + 1, *value);
            pos = open + value->size();
        } else {
            pos = close + 1;
        }
    }
    return result;
}

}  // namespace Velmora::UpdateManager
