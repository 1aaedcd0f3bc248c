#pragma once
// Linux sources only: the default signal state of ChildSignals.h for a child made by posix_spawn.

#include <spawn.h>

#include "platform/ChildSignals.h"

namespace Velmora::Platform {

// Adds to `attributes` (initialised by the caller) the default action for every signal and an
// empty mask, with the flags that make posix_spawn apply them. Returns 0 or an errno value.
// Thread-safe.
int SetChildSignalDefaults(posix_spawnattr_t& attributes);

}  // namespace Velmora::Platform
