#include "platform/SocketDeadline.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Velmora::Platform {

SocketHandle SocketDeadline::Duplicate(SocketHandle socket) {
    const int own = ::fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 3);
    return own >= 0 ? static_cast<SocketHandle>(own) : kNoSocket;
}

// A blocked recv() returns as soon as its socket is shut down.
void SocketDeadline::ShutDown(SocketHandle own) { ::shutdown(static_cast<int>(own), SHUT_RDWR); }

void SocketDeadline::Release(SocketHandle own) { ::close(static_cast<int>(own)); }

}  // namespace Velmora::Platform
