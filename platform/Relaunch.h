#pragma once
// Starts the updated product when the updater is done: in place of this process where the
// system can (Linux), so nothing of the updater stays behind; as a new process where it cannot
// (Windows, CreateProcessW). Call it last, once no other thread has work left; descriptors other
// than standard input, output and error are not inherited, and the product starts with no blocked
// signals.

#include <string>
#include <vector>

namespace Velmora::Platform {

// Starts `programPath` with `arguments` as its complete argument list (its first element
// included, passed exactly as given: on Windows quoted by the rules CommandLineToArgvW reads back). On Linux the process image is replaced and the call never
// returns on success; it returns false when the start failed. Platforms that start a detached
// process instead return true once it runs.
bool RelaunchProcess(const std::string& programPath, const std::vector<std::string>& arguments);

}  // namespace Velmora::Platform
