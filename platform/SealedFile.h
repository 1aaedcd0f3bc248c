#pragma once
// A private copy of a file's bytes that no other program can change: filled once through its own
// descriptor, then sealed, after which only a read-only descriptor of it is left. On Linux it is
// an anonymous memory file sealed against writing, shrinking and growing (memfd seals: not even
// a descriptor opened later can write it); when that much memory cannot be spared (more than a
// quarter of what the system has available) or memory files may not be run, it is a file with no
// name in a folder the caller gives (a fresh inode: no earlier descriptor reaches it, and no path
// leads to it). Windows has neither memory files that can be run nor files without a name: the
// copy is a file of a random name in the folder, written by the one handle allowed to write it,
// then opened read-only with writing denied to everyone and its bytes checked against what was
// written (the moment between the two handles is the only one another program of the user's could
// write in). Either way it can be run (Process's RunFileAndWait) and read, and nothing of it stays
// behind once its last handle is closed. One thread fills an object; nothing throws.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/FileHandle.h"

namespace Velmora::Platform {

class SealedFile {
public:
    enum class Place {
        Automatic,  // memory when it can be spared, else the folder
        Memory,     // memory only (fails where memory files cannot be made or run)
        Folder,     // a file with no name in the folder only
    };

    SealedFile();
    ~SealedFile();
    SealedFile(const SealedFile&) = delete;
    SealedFile& operator=(const SealedFile&) = delete;

    // Makes the empty copy for `size` bytes. `folder`: where a copy on disk goes (the file system
    // must be able to run programs; nothing named is left there). False, with the reason.
    bool Create(std::uint64_t size, const std::string& folder, Place place, std::string* error = nullptr);
    // Appends `size` bytes. False, with the reason.
    bool Write(const char* data, std::size_t size, std::string* error = nullptr);
    // Ends the writing: the copy is sealed, its owner's execute permission set, and its writable
    // handle closed. Returns it open read-only and not inherited by children; not open, with the
    // reason.
    FileHandle Seal(std::string* error = nullptr);

    // Where the copy was made (after Create): true for memory.
    bool InMemory() const { return m_inMemory; }

private:
    bool CreateInMemory(std::string* error);
    bool CreateInFolder(std::uint64_t size, const std::string& folder, std::string* error);

    // The copy being written (each platform's own).
    struct State;
    std::unique_ptr<State> m_state;
    bool m_inMemory = false;
};

}  // namespace Velmora::Platform
