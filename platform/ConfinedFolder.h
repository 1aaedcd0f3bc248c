#pragma once
// Writes files and folders below one root folder without ever following a symbolic link (or a
// junction) found inside it: every path component is opened with links refused (on Linux relative
// to its parent; on Windows each folder is held open, so that it cannot be renamed or replaced
// until the file is in place), a file is written under a fresh private name and renamed into
// place. A folder opened as it is (a target the caller chose) may hold entries of others: existing
// folders are entered and a file at a name is replaced by the rename (a link itself, never what it
// pointed to). A folder made new (MakeNew) is the object's alone: nothing in it that the object
// did not make is entered, replaced or changed. Either way, modes are only ever set on what the
// object made, and what it made can be taken away again (RemoveMade). One object per job, used by
// one thread; owns the root's handle and those of the files it is writing.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileHandle.h"

namespace Velmora::Platform {

class ConfinedFolder {
public:
    // A file being written below the root. Commit renames it to its name; destroyed without a
    // Commit, it leaves nothing behind. Must not outlive the folder that made it.
    class NewFile {
    public:
        // `folder` is the open folder the file is made in, `folderPath` its path (used where
        // names are reached by path, Windows).
        NewFile(ConfinedFolder& owner, FileHandle folder, std::string folderPath, FileHandle file,
                std::string temporaryName, std::vector<std::string> parts);
        ~NewFile();
        NewFile(const NewFile&) = delete;
        NewFile& operator=(const NewFile&) = delete;

        bool Write(const char* data, std::size_t size);
        // Gives the file the permission bits `mode` (rwx bits only) and its final name. In a
        // folder made new, a name that is taken stays as it is and the commit fails.
        bool Commit(unsigned mode, std::string* error = nullptr);

    private:
        ConfinedFolder& m_owner;
        FileHandle m_folder;
        std::string m_folderPath;
        FileHandle m_file;
        std::uint64_t m_written = 0;
        std::string m_temporaryName;
        std::vector<std::string> m_parts;
    };

    // Opens `root`, making it (and its parents) when missing. IsOpen tells whether that worked.
    explicit ConfinedFolder(const std::string& root, std::string* error = nullptr);
    ~ConfinedFolder();
    ConfinedFolder(const ConfinedFolder&) = delete;
    ConfinedFolder& operator=(const ConfinedFolder&) = delete;

    // Makes the folder `name` in `parent` (a folder the caller chose, which may be reached
    // through a link) as a new folder of this object's own: never an entry that is there already
    // (`taken` is then set, and nothing is made), never through a link at the name. Null, with
    // the reason, when it was not made.
    static std::unique_ptr<ConfinedFolder> MakeNew(const std::string& parent, const std::string& name, bool& taken,
                                                   std::string* error = nullptr);

    bool IsOpen() const { return m_root.IsOpen(); }

    // `parts` name an entry below the root, one plain name per level (never "", "." or "..",
    // never holding "/"); the caller checks that. Missing folders on the way are made (0755).
    bool MakeFolder(const std::vector<std::string>& parts, std::string* error = nullptr);
    std::unique_ptr<NewFile> CreateFile(const std::vector<std::string>& parts, std::string* error = nullptr);
    // Whether this object made the folder or file (and it is still there as it was made).
    bool Made(const std::vector<std::string>& parts) const;
    // Sets the rwx bits of a file or folder this object made; anything else (an entry that was
    // there before, a link) is left as it is and the answer is false.
    bool SetMode(const std::vector<std::string>& parts, unsigned mode, std::string* error = nullptr);
    // Removes what this object made, the deepest first, each only while its name still holds
    // what was made; then the root, when MakeNew made it. Entries others put there stay, and so
    // do the folders that hold them.
    void RemoveMade();

private:
    struct MadeEntry {
        std::vector<std::string> parts;
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        bool folder = false;
    };

    ConfinedFolder() = default;
    // The folder named by the first `count` parts (made when missing and `create`), open, with its
    // path in `path` (when not null); not open, with the reason in `error`.
    FileHandle OpenFolder(const std::vector<std::string>& parts, std::size_t count, bool create, std::string* path,
                          std::string* error);
    const MadeEntry* FindMade(const std::vector<std::string>& parts, std::size_t count) const;
    void NoteMade(const std::vector<std::string>& parts, std::size_t count, std::uint64_t device, std::uint64_t inode,
                  bool folder);

    FileHandle m_root;
    std::string m_rootPath;
    // Made by MakeNew: the object's alone.
    bool m_exclusive = false;
    FileHandle m_parent;
    std::string m_parentPath;
    std::string m_rootName;
    std::uint64_t m_rootDevice = 0;
    std::uint64_t m_rootInode = 0;
    std::vector<MadeEntry> m_made;  // in the order made
    std::map<std::string, std::size_t> m_madeIndex;  // the parts joined with '/' -> m_made
};

}  // namespace Velmora::Platform
