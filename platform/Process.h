#pragma once
// Starting a program and waiting for its exit code, never through a shell: the program path is
// executed as it is (no search, no quoting, no word splitting). Thread-safe; blocks the caller
// for the whole run of the child.

#include <string>
#include <vector>

namespace Velmora::Platform {

// Runs `program` with `arguments` after its own name (the child's first argument is `program`)
// and waits for it. True when the child started and ended by exiting; `exitCode` then holds its
// exit status. False when it could not be started or was ended by a signal; `error` (when
// given) then says which.
bool RunProcessAndWait(const std::string& program, const std::vector<std::string>& arguments, int& exitCode,
                       std::string* error = nullptr);

// Adds the owner's execute permission to the file (downloads arrive without it). False, with the
// reason in `error`, when the permissions cannot be read or changed.
bool AddOwnerExecutePermission(const std::string& path, std::string* error = nullptr);

}  // namespace Velmora::Platform
