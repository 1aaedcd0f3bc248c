#include "platform/SocketDeadline.h"

#include <winsock2.h>
#include <windows.h>

// A handle of our own of the watched socket (DuplicateHandle: the same socket object, which
// stays itself until that handle is closed). At the deadline the socket is shut down, which fails
// every later read, and the read the exchange is blocked in is cancelled (CancelIoEx): a
// shut-down socket does not end a read already waiting on Windows.

namespace Velmora::Platform {

SocketHandle SocketDeadline::Duplicate(SocketHandle socket) {
    HANDLE own = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(socket), ::GetCurrentProcess(), &own, 0,
                           FALSE, DUPLICATE_SAME_ACCESS)) {
        return kNoSocket;
    }
    return reinterpret_cast<SocketHandle>(own);
}

void SocketDeadline::ShutDown(SocketHandle own) {
    ::shutdown(static_cast<SOCKET>(own), SD_BOTH);
    ::CancelIoEx(reinterpret_cast<HANDLE>(own), nullptr);
}

void SocketDeadline::Release(SocketHandle own) { ::CloseHandle(reinterpret_cast<HANDLE>(own)); }

}  // namespace Velmora::Platform
