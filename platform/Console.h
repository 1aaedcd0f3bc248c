#pragma once
// The process's console: whether an output is a terminal, writes that never stop the process,
// and Ctrl-C / termination requests turned into a flag that a polling loop reads.
// RequestStops and IgnoreBrokenPipes are called once, early, on the main thread; StopRequested
// and WriteAll may be called from any thread.

#include <string>

namespace Velmora::Platform {

bool IsTerminal(int fd);

// Opens /dev/null on any of standard input, output and error that the process was started
// without, so that no file opened later takes their place and receives the output meant for them.
void OpenStandardDescriptors();

// Writes to a closed pipe fail with an error instead of ending the process.
void IgnoreBrokenPipes();

// The first SIGINT or SIGTERM sets the flag that StopRequested reads; a second one ends the
// process at once with the signal's default action.
void RequestStops();
bool StopRequested();
// The signal that asked for the stop (0 when none).
int StopSignal();

// Writes all of `text` to `fd`, retrying after interruptions; false when the output fails
// (closed, full). Never throws, never raises a signal (see IgnoreBrokenPipes).
bool WriteAll(int fd, const std::string& text);

}  // namespace Velmora::Platform
