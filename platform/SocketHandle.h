#pragma once
// A socket as the system names it: a descriptor on Linux, a SOCKET's bits on Windows. A plain
// value, never owned through this type: the network library that made the socket closes it.

#include <cstdint>

namespace Velmora::Platform {

using SocketHandle = std::intptr_t;
// No socket (-1 is no descriptor, and INVALID_SOCKET).
inline constexpr SocketHandle kNoSocket = -1;

}  // namespace Velmora::Platform
