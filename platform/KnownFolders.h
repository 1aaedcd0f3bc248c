#pragma once
// Where the well-known folders of the user and the machine are. On Windows the shell's known
// folders (SHGetKnownFolderPath); on Linux their XDG counterparts. Thread-safe; asks afresh on
// every call (the environment and the user-dirs file, or the shell).
// Tests point folders elsewhere with SetKnownFolderOverride (or simply through HOME/XDG_CONFIG_HOME).

#include <cstddef>
#include <optional>
#include <string>

namespace Velmora::Platform {

enum class KnownFolder { Downloads, ProgramData, ProgramFilesX86, ProgramFilesX64, Profile, State, Cache, SystemDrive };
inline constexpr std::size_t kKnownFolderCount = 8;

// The folder's path (UTF-8), or nothing when it cannot be had.
// Windows: Downloads, Profile, ProgramData, ProgramFilesX86/X64 are the known folders of those
// names; State and Cache are the local application data (%LOCALAPPDATA%); SystemDrive is
// %SystemDrive%.
// Linux: Downloads: XDG_DOWNLOAD_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), else
// $HOME/Downloads. Profile: $HOME. ProgramData: /var/lib. ProgramFilesX86/X64: /opt.
// State: $XDG_STATE_HOME (absolute), else $HOME/.local/state. Cache: $XDG_CACHE_HOME (absolute),
// else $HOME/.cache. SystemDrive: $SystemDrive (set where Windows paths are emulated), else nothing.
std::optional<std::string> QueryKnownFolder(KnownFolder folder);

// Replaces the answer for one folder (nullopt in `path` means "cannot be had"); Reset* restores
// the normal lookup. Meant for tests; not for concurrent use with QueryKnownFolder.
void SetKnownFolderOverride(KnownFolder folder, std::optional<std::string> path);
void ResetKnownFolderOverrides();

// Parses the xdg-user-dirs format (any platform) and returns the value of `key` ("XDG_DOWNLOAD_DIR"),
// with a leading $HOME expanded. Relative values are ignored, as the format requires.
std::optional<std::string> ReadUserDirsValue(const std::string& fileContent, const std::string& key,
                                             const std::string& home);

}  // namespace Velmora::Platform
