#include "platform/WakeSignal.h"

#include "platform/Win32_windows.h"

// An auto-reset event object in place of the Linux descriptor: Fd is -1 (no event loop here waits
// on descriptors), and Raise, Take and WaitAndTake work on the event.

namespace Velmora::Platform {
namespace {

HANDLE Event() {
    // Made on first use and kept for the life of the process.
    static const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

}  // namespace

int WakeSignal::Fd() { return -1; }

void WakeSignal::Raise() {
    if (Event() != nullptr) ::SetEvent(Event());
}

bool WakeSignal::Take() { return Event() != nullptr && ::WaitForSingleObject(Event(), 0) == WAIT_OBJECT_0; }

bool WakeSignal::WaitAndTake(int timeoutMs) {
    if (Event() == nullptr) {
        ::Sleep(static_cast<DWORD>(timeoutMs));
        return false;
    }
    return ::WaitForSingleObject(Event(), static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
}

}  // namespace Velmora::Platform
