#pragma once
// Descriptors the GUI framework's message loop watches for this application (the poll clock's
// timer, the wake signal): where the framework's loop waits on descriptors (Linux), `callback` runs
// on the message thread whenever `fd` is readable. Where it does not (Windows), Watch answers false
// and the caller keeps to the framework's timer. Message thread only.

#include <functional>

namespace Velmora::Updater {

bool WatchLoopDescriptor(int fd, std::function<void(int)> callback);
void UnwatchLoopDescriptor(int fd);

}  // namespace Velmora::Updater
