#pragma once
// The process's console: text outputs that tell whether they are a terminal and whose writes
// never stop the process, and Ctrl-C / termination requests turned into a flag that a polling
// loop reads. RequestStops and IgnoreBrokenPipes are called once, early, on the main thread;
// StopRequested and ConsoleOutput's calls may come from any thread.

#include <string>

#include "platform/FileHandle.h"

namespace Velmora::Platform {

// Where console text goes: this process's standard output or error, or an open file. A plain
// value; it owns nothing.
class ConsoleOutput {
public:
    static ConsoleOutput StandardOutput();
    static ConsoleOutput StandardError();
    // Text into the open `file`, which must stay open while this is used.
    explicit ConsoleOutput(const FileHandle& file) : m_native(file.NativeHandle()) {}

    bool IsTerminal() const;
    // Writes all of `text` (UTF-8; to a Windows console as UTF-16), retrying after interruptions;
    // false when the output fails (closed, full, none). Never throws, never raises a signal (see
    // IgnoreBrokenPipes).
    bool Write(const std::string& text) const;

private:
    explicit ConsoleOutput(FileHandle::Native native) : m_native(native) {}

    FileHandle::Native m_native;
};

// Linux: opens /dev/null on any of standard input, output and error that the process was started
// without, so that no file opened later takes their place and receives the output meant for them.
// Windows: a GUI program started from a console gets none of them; it attaches to the parent's
// console (AttachConsole(ATTACH_PARENT_PROCESS)) for those, and the C runtime's streams write
// bytes unchanged. Call it first, on the main thread.
void OpenStandardDescriptors();

// Writes to a closed pipe fail with an error instead of ending the process (as they always do on
// Windows).
void IgnoreBrokenPipes();

// The first SIGINT or SIGTERM (Windows: Ctrl-C, Ctrl-Break, the console closing) sets the flag
// that StopRequested reads; a second one ends the process at once with the default action.
void RequestStops();
bool StopRequested();
// The signal that asked for the stop (0 when none).
int StopSignal();

}  // namespace Velmora::Platform
