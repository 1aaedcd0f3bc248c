/*
 * Hands descriptors to JUCE's Linux event loop; a negative one is answered with false, and ignored
 * when it is unwatched.
 */
#include "LoopDescriptors.h"

#include <juce_events/juce_events.h>

namespace Velmora::Updater {

bool WatchLoopDescriptor(int fd, std::function<void(int)> callback) {
    if (fd < 0) return false;
    juce::LinuxEventLoop::registerFdCallback(fd, std::move(callback));
    return true;
}

void UnwatchLoopDescriptor(int fd) {
    if (fd >= 0) juce::LinuxEventLoop::unregisterFdCallback(fd);
}

}  // namespace Velmora::Updater
