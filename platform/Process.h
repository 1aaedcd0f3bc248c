#pragma once
// Starting a program and waiting for its exit code, never through a shell: the program path is
// executed as it is (no search, no quoting, no word splitting). The child inherits standard
// input, output and error and no other descriptor. Thread-safe; blocks the caller for the whole
// run of the child.

#include <string>
#include <vector>

#include "platform/FileHandle.h"

namespace Velmora::Platform {

// Runs `program` with `arguments` after its own name (the child's first argument is `program`)
// and waits for it. True when the child started and ended by exiting; `exitCode` then holds its
// exit status. False when it could not be started or was ended by a signal; `error` (when
// given) then says which.
bool RunProcessAndWait(const std::string& program, const std::vector<std::string>& arguments, int& exitCode,
                       std::string* error = nullptr);

// Runs the open `file` (exactly those bytes, whatever has happened to its name since) the way
// RunProcessAndWait runs a path, with `firstArgument` as the child's first argument. The file is
// started through this process's own descriptor table (/proc/<pid>/fd/<fd>), so it needs no name
// anywhere and the child inherits no descriptor of it: an interpreter (a "#!" script) reads it by
// that path while this process waits. A file without the owner's execute bit gets it through the
// descriptor first.
bool RunFileAndWait(const FileHandle& file, const std::string& firstArgument, const std::vector<std::string>& arguments,
                    int& exitCode, std::string* error = nullptr);

// Adds the owner's execute permission to the file (downloads arrive without it), never to what a
// link at `path` points to. False, with the reason in `error`, when the permissions cannot be
// read or changed.
bool AddOwnerExecutePermission(const std::string& path, std::string* error = nullptr);

}  // namespace Velmora::Platform
