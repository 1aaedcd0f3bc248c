#pragma once
// The test process's environment variables (setenv/unsetenv on Linux, _putenv_s on Windows, where
// the C run-time has no setenv): one header, a Linux and a Windows implementation beside it.
// Not thread-safe, like the calls below it: set variables before starting threads that read them.

#include <string>

namespace Velmora::TestSupport::Env {

void Set(const std::string& name, const std::string& value);
void Unset(const std::string& name);

}  // namespace Velmora::TestSupport::Env
