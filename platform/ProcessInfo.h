#pragma once
// Identity of the running process and thread: executable and module paths, thread id.
// Thread-safe; reads /proc and the dynamic loader's tables (Windows: the module's file name).

#include <cstdint>
#include <string>

namespace Velmora::Platform {

// Full path of the running executable; empty when the system cannot tell.
std::string GetExecutablePath();

// Full path of the module (executable or shared library) that holds this code; falls back to
// the executable when the loader cannot name it (and says so on standard error).
std::string GetModulePath();

// The operating system's id of the calling thread.
std::int64_t GetCurrentThreadId();

}  // namespace Velmora::Platform
