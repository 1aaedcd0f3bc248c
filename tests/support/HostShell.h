#pragma once
// The host's shell for the tests: the command-line tools a test drives (openssl, python3, zstd,
// windres, ...) run on the machine the tests run on. On Linux through popen; on Windows, where
// the tests run under Wine on that Linux machine, through /bin/sh started by Wine (which starts
// Linux programs by their path). One header, a Linux and a Windows implementation beside it.
// Any thread.

#include <string>

namespace Velmora::TestSupport {

// Runs a shell command; returns its standard output without trailing line ends, and its exit
// status in `status` (-1 when it could not run or did not end normally).
std::string Shell(const std::string& command, int* status = nullptr);
// `text` as one word of a shell command.
std::string ShellQuote(const std::string& text);
// The host's name of a file or folder (on Windows, the Linux path Wine keeps it at).
std::string HostPath(const std::string& path);

}  // namespace Velmora::TestSupport
