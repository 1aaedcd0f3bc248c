#include "platform/ChildSignals.h"

namespace Velmora::Platform {

// Windows has no signal dispositions or masks to pass on: a new process starts with its own.
void ResetSignalsBeforeExec() {}

}  // namespace Velmora::Platform
