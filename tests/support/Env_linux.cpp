/*
 * Changes variables through setenv, whose last argument of 1 replaces a value already there.
 */
#include "support/Env.h"

#include <cstdlib>

namespace Velmora::TestSupport::Env {

void Set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void Unset(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace Velmora::TestSupport::Env
