#include "support/Env.h"

#include <cstdlib>

namespace Velmora::TestSupport::Env {

// _putenv_s keeps the C run-time's copy and the process's own environment (what children
// inherit) in step; an empty value removes the variable.
void Set(const std::string& name, const std::string& value) { ::_putenv_s(name.c_str(), value.c_str()); }

void Unset(const std::string& name) { ::_putenv_s(name.c_str(), ""); }

}  // namespace Velmora::TestSupport::Env
