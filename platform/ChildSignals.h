#pragma once
// The signal state every program the updater starts begins with: each signal at its default
// action and none blocked, whatever this process set up for itself (its libraries ignore and
// block SIGPIPE here, which would break the pipelines of an installer's shell script). One rule
// for both ways a program is started: a spawned child (installers, uninstallers; the Linux
// sources give posix_spawn its attributes through ChildSignals_linux.h) and this process's own
// image replaced by exec (the relaunched product). Only platform sources use it.

namespace Velmora::Platform {

// Gives this process that state just before it replaces itself with exec. A signal that was
// ignored or blocked here and is pending is discarded (it was never meant for the new program),
// not delivered to it with the default action. Changes the whole process: call it last.
void ResetSignalsBeforeExec();

}  // namespace Velmora::Platform
