#pragma once
// Paths cross the program as UTF-8 in std::string; the file-system library (Boost.Filesystem)
// turns them into the system's own form. On Linux that is the bytes as they are. On Windows it is
// UTF-16, and the library's default conversion goes through the ANSI code page, which loses every
// character outside it (a user name in another script): UseUtf8Paths makes it UTF-8. Called once
// at the start of the process, before any thread. (Streams of the C++ library opened by a narrow
// name still go through the ANSI code page on Windows.)

namespace Velmora::Platform {

void UseUtf8Paths();

}  // namespace Velmora::Platform
