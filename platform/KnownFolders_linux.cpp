/*
 * Answers a folder query from the override table first, and otherwise from environment variables,
 * the user-dirs file or fixed paths. The table is one per process and has no lock, so a change to
 * it must not overlap a query.
 */
#include "platform/KnownFolders.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace Velmora::Platform {
namespace {

struct Override {
    // Kept apart from path, because an active override without a path is itself an answer: the
    // folder cannot be had.
    bool active = false;
    std::optional<std::string> path;
};

// Indexed by the enum's value, so kKnownFolderCount must grow with KnownFolder.
std::array<Override, kKnownFolderCount>& Overrides() {
    static std::array<Override, kKnownFolderCount> table;
    return table;
}

std::optional<std::string> EnvValue(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset, so the front() in XdgBaseFolder has a character
    // to read.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

std::optional<std::string> DownloadsFolder() {
    const auto home = EnvValue("HOME");
    if (!home) return std::nullopt;
    const std::string configHome = EnvValue("XDG_CONFIG_HOME").value_or(*home + "/.config");
    std::ifstream file(configHome + "/user-dirs.dirs");
    if (file) {
        std::stringstream content;
        content << file.rdbuf();
        // An unreadable file or one without a usable entry ends at the default below.
        if (auto dir = ReadUserDirsValue(content.str(), "XDG_DOWNLOAD_DIR", *home)) return dir;
    }
    return *home + "/Downloads";
}

// An XDG base folder: the variable when it holds an absolute path (relative values are invalid
// by the base-directory rules), else its default below $HOME.
std::optional<std::string> XdgBaseFolder(const char* variable, const char* defaultBelowHome) {
    if (auto value = EnvValue(variable); value && value->front() == '/') return value;
    const auto home = EnvValue("HOME");
    if (!home) return std::nullopt;
    // With HOME=/home/u and XDG_STATE_HOME=state, the relative value is passed over and State
    // becomes /home/u/.local/state.
    return *home + "/" + defaultBelowHome;
}

}  // namespace

std::optional<std::string> QueryKnownFolder(KnownFolder folder) {
    const Override& o = Overrides()[static_cast<std::size_t>(folder)];
    if (o.active) return o.path;
    switch (folder) {
        case KnownFolder::Downloads: return DownloadsFolder();
        case KnownFolder::Profile: return EnvValue("HOME");
        case KnownFolder::ProgramData: return std::string("/var/lib");
        case KnownFolder::ProgramFilesX86:
        case KnownFolder::ProgramFilesX64: return std::string("/opt");
        case KnownFolder::State: return XdgBaseFolder("XDG_STATE_HOME", ".local/state");
        case KnownFolder::Cache: return XdgBaseFolder("XDG_CACHE_HOME", ".cache");
        case KnownFolder::SystemDrive: return EnvValue("SystemDrive");
    }
    return std::nullopt;
}

void SetKnownFolderOverride(KnownFolder folder, std::optional<std::string> path) {
    Overrides()[static_cast<std::size_t>(folder)] = Override{true, std::move(path)};
}

void ResetKnownFolderOverrides() {
    for (auto& o : Overrides()) o = Override{};
}

}  // namespace Velmora::Platform
