#include "LoopDescriptors.h"

// The framework's Windows message loop waits on window messages, not descriptors (and the
// platform layer gives none there): nothing is watched.

namespace Velmora::Updater {

bool WatchLoopDescriptor(int, std::function<void(int)>) { return false; }

void UnwatchLoopDescriptor(int) {}

}  // namespace Velmora::Updater
