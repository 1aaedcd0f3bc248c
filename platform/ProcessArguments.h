#pragma once
// The running process's command-line arguments exactly as it was started with them (empty
// arguments included, no quoting or splitting applied; on Windows the command line split by
// CommandLineToArgvW). Thread-safe; reads the process's own record from the operating system.

#include <string>
#include <vector>

namespace Velmora::Platform {

// The arguments after the program name, in order, as UTF-8 (narrow) strings; empty when the
// system cannot tell.
std::vector<std::string> GetProcessArguments();

}  // namespace Velmora::Platform
