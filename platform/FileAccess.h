#pragma once
// Reading and replacing files in folders that other programs can change (the Downloads folder):
// nothing here follows a symbolic link at the last path component, and a file is replaced by a
// rename, never written in place; a rename can also refuse to replace anything. Thread-safe (no
// shared state); every call does file I/O.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/FileHandle.h"

namespace Velmora::Platform {

// Opens `path` read-only and not inherited by children, without following a link at its last
// component, and only when it is a regular file. Returns it open with its size, or not open with
// the reason in `error`.
FileHandle OpenRegularFile(const std::string& path, std::int64_t& size, std::string* error = nullptr);

// Writes the first `size` bytes of `from` into `to` from its start (within the kernel where the
// file systems allow). False on a read or write error, or when `from` ends early, with the
// reason in `error`.
bool CopyContents(const FileHandle& from, const FileHandle& to, std::int64_t size, std::string* error = nullptr);

// Gives `contents` to the file at `path`: written to a new private (0600) file of a fresh name in
// the same folder, which is then renamed over `path`. A link planted at `path` is replaced, not
// followed; what it pointed to is never touched. False, with the reason in `error`, when the
// folder cannot take the file (nothing is left behind then).
bool ReplaceFile(const std::string& path, const std::string& contents, std::string* error = nullptr);

// Renames `from` to `to` only when nothing is at `to` (else false, errno EEXIST, `to` untouched).
// Atomic where the file system allows it.
bool RenameNoReplace(const std::string& from, const std::string& to, std::string* error = nullptr);

// The same for the open `file`, which `from` names (the caller has checked that): on Windows the
// rename goes through the handle (opened for writing), so it moves exactly this file whatever
// happened to the name meanwhile; elsewhere it is RenameNoReplace(from, to).
bool RenameOpenFileNoReplace(const FileHandle& file, const std::string& from, const std::string& to,
                             std::string* error = nullptr);

}  // namespace Velmora::Platform
