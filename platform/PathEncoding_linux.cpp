#include "platform/PathEncoding.h"

// Linux paths are bytes: UTF-8 names pass through unchanged.

namespace Velmora::Platform {

void UseUtf8Paths() {}

}  // namespace Velmora::Platform
