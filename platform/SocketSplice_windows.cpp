#include "platform/SocketSplice.h"

// Windows cannot move a socket's bytes into a file inside the system (there is no splice): the
// splice is never Usable, Move moves nothing, and the body is received and written the ordinary
// way instead.

namespace Velmora::Platform {

SocketSplice::SocketSplice() = default;

SocketSplice::~SocketSplice() = default;

SocketSplice::Result SocketSplice::Move(SocketHandle, const FileHandle&, std::int64_t, std::size_t) { return Result(); }

}  // namespace Velmora::Platform
