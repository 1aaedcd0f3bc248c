/*
 * Expands folder macros by giving ExpandTokens a lookup from macro name to folder.
 */
#include "scanner/PathMacros.h"

#include <optional>

#include "common/KnownFolderPath.h"
#include "scanner/TokenExpansion.h"

namespace Velmora::UpdateManager {
namespace {

std::optional<std::string> KnownFolder(KnownFolder folder) {
    std::string path;
    if (!GetKnownFolderPath(folder, path)) return std::nullopt;
    return path;
}

// Names must match exactly, in lower case. An unknown name and a folder that cannot be had give
// the same answer: nothing.
std::optional<std::string> MacroValue(const std::string& name) {
    if (name == "pf86") return KnownFolder(KnownFolder::ProgramFilesX86);
    if (name == "data") return KnownFolder(KnownFolder::ProgramData);
    if (name == "user") return KnownFolder(KnownFolder::Profile);
    if (name == "pf64") {
        if (auto folder = KnownFolder(KnownFolder::ProgramFilesX64)) return folder;
        const auto drive = KnownFolder(KnownFolder::SystemDrive);
        if (!drive) return std::nullopt;
        // A drive of "C:" gives "C:\Program Files".
        return *drive + "\\" + "Program Files";
    }
    return std::nullopt;
}

}  // namespace

std::string ExpandPathMacros(const std::string& text) {
    return ExpandTokens(text, MacroValue);
}

}  // namespace Velmora::UpdateManager
