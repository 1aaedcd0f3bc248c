#pragma once
// Small files that only this user writes (the updater's records under its state folder, the confirm
// file beside a download): read only when they are this user's own regular files that nobody else
// can write, never through a link; created once by whichever process comes first, never over
// anything at their name; kept in folders of the updater's own, made owner-only, that are never
// reached through a link. Replacing such a file is FileAccess's ReplaceFile. Thread-safe (no shared
// state); every call does file I/O and blocks. Nothing throws.

#include <cstddef>
#include <string>

namespace Velmora::Platform {

enum class PrivateFileRead {
    Read,     // `contents` holds the file
    Missing,  // nothing at the path
    Refused,  // something is there, but not a file to trust (the reason says what)
};

// Reads the file at `path` when it is a regular file (a link at its last component is not
// followed), owned by this process's effective user, writable by nobody else, and at most
// `maxBytes` long.
PrivateFileRead ReadPrivateFile(const std::string& path, std::size_t maxBytes, std::string& contents,
                                std::string* reason = nullptr);

enum class PrivateFileCreate {
    Created,  // the file is there with `contents`, mode 0600
    Exists,   // something was already at the path: left as it is
    Failed,   // the folder refused (the reason says why); nothing is left behind
};

// Makes the file at `path` with `contents` unless the name is taken: written under a fresh
// temporary name and then renamed to its name without replacing anything (FileAccess's
// RenameNoReplace), so a reader never sees it half-written and of two processes that try at once
// exactly one succeeds.
PrivateFileCreate CreatePrivateFile(const std::string& path, const std::string& contents,
                                    std::string* reason = nullptr);

// The updater's own folders in the user's state and cache folders ("$XDG_STATE_HOME/updater/
// installed" and the like): the last `ownLevels` levels of `path` are the updater's, the ones
// above them the user's (reached as the environment names them, links and all). Each of the
// updater's levels is opened relative to the one above it without following a link, and must be
// a folder of this user that nobody else may write. Only this user can then change what those
// levels hold, so the names below them reach what the look saw.
enum class OwnFolderState {
    Ready,    // every level is there and the updater's
    Missing,  // a level is missing (nothing below it can be there)
    Refused,  // a level is a link, no folder, another user's or writable by others (the reason says)
};
OwnFolderState CheckOwnFolder(const std::string& path, std::size_t ownLevels, std::string* reason = nullptr);

// The same, making what is missing: the user's levels as they are missing, the updater's with mode
// 0700 (existing ones keep theirs, but lose any write permission for others). False, with the
// reason, unless the folder is Ready afterwards.
bool MakeOwnFolder(const std::string& path, std::size_t ownLevels, std::string* reason = nullptr);

}  // namespace Velmora::Platform
