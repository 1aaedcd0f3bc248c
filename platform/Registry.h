#pragma once
// Read-only access to Windows registry string values: on Windows the registry itself
// (RegOpenKeyExW, RegQueryValueExW). Linux has no registry; programs installed under Wine keep
// theirs in text files of the Wine prefix ($WINEPREFIX, default ~/.wine): HKEY_LOCAL_MACHINE in
// system.reg, HKEY_CURRENT_USER in user.reg, HKEY_CLASSES_ROOT as
// HKEY_LOCAL_MACHINE\Software\Classes, read afresh on every call. Thread-safe (no shared state).

#include <optional>
#include <string>

namespace Velmora::Platform {

enum class RegistryRoot { CurrentUser, LocalMachine, ClassesRoot };

// The 64-bit view reads keys as written. The default view is that of a 32-bit program: on 64-bit
// Windows (and in a 64-bit prefix, "#arch=win64") HKEY_LOCAL_MACHINE\Software\X reads
// Software\Wow6432Node\X.
enum class RegistryView { Registry64, Default };

// The text of the string value (REG_SZ) `valueName` ("" is the default value) of `subKey`
// ("\"-separated) under `root`, in UTF-8. Key and value names compare without regard to
// (ASCII) case. Nothing when the prefix, file, key or value is missing, or the value is of
// another type.
std::optional<std::string> ReadRegistryString(RegistryRoot root, const std::string& subKey,
                                              const std::string& valueName, RegistryView view);

// The same lookup in the content of one Wine registry file (keys relative to the file's root), on
// any platform.
std::optional<std::string> FindRegistryString(const std::string& fileContent, const std::string& subKey,
                                              const std::string& valueName);

// A Windows path read from the registry as a path of this system: on Linux "X:\..." becomes
// $WINEPREFIX/dosdevices/x:/..., and every "\" a "/"; on Windows it stays as it is.
std::string WinePathToNative(const std::string& windowsPath);

}  // namespace Velmora::Platform
