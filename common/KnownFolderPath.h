#pragma once
// Turns a known folder into a path string. Paths are narrow UTF-8 strings on this platform.

#include <string>

#include "platform/KnownFolders.h"

namespace Velmora {

using Platform::KnownFolder;

// True when `path` was replaced by the folder's path. False (path unchanged) when the folder
// cannot be had, or its path is not valid UTF-8 or does not fit the 260-byte path buffer; the
// latter two print "GetLastError after WideCharToMultiByte returned %u" on standard output.
bool GetKnownFolderPath(KnownFolder folder, std::string& path);

}  // namespace Velmora
