#pragma once
// Writes files and folders below one root folder without ever following a symbolic link found
// inside it: every path component is opened relative to its parent with links refused, a file is
// written under a fresh private name and renamed into place (a link at its name is replaced, the
// file it pointed to is not touched). One object per job, used by one thread; owns the root's
// descriptor and those of the files it is writing.

#include <memory>
#include <string>
#include <vector>

namespace Velmora::Platform {

class ConfinedFolder {
public:
    // A file being written below the root. Commit renames it to its name; destroyed without a
    // Commit, it leaves nothing behind.
    class NewFile {
    public:
        NewFile(int folderFd, int fd, std::string temporaryName, std::string name);
        ~NewFile();
        NewFile(const NewFile&) = delete;
        NewFile& operator=(const NewFile&) = delete;

        bool Write(const char* data, std::size_t size);
        // Gives the file the permission bits `mode` (rwx bits only) and its final name.
        bool Commit(unsigned mode, std::string* error = nullptr);

    private:
        int m_folderFd;
        int m_fd;
        std::string m_temporaryName;
        std::string m_name;
    };

    // Opens `root`, making it (and its parents) when missing. IsOpen tells whether that worked.
    explicit ConfinedFolder(const std::string& root, std::string* error = nullptr);
    ~ConfinedFolder();
    ConfinedFolder(const ConfinedFolder&) = delete;
    ConfinedFolder& operator=(const ConfinedFolder&) = delete;

    bool IsOpen() const { return m_rootFd >= 0; }

    // `parts` name an entry below the root, one plain name per level (never "", "." or "..",
    // never holding "/"); the caller checks that. Missing folders on the way are made (0755).
    bool MakeFolder(const std::vector<std::string>& parts, std::string* error = nullptr);
    std::unique_ptr<NewFile> CreateFile(const std::vector<std::string>& parts, std::string* error = nullptr);
    // Sets the rwx bits of an existing file or folder (never of what a link points to).
    bool SetMode(const std::vector<std::string>& parts, unsigned mode, std::string* error = nullptr);

private:
    // The descriptor of the folder named by the first `count` parts (made when missing and
    // `create`), or -1 with the reason in `error`. The caller closes it.
    int OpenFolder(const std::vector<std::string>& parts, std::size_t count, bool create, std::string* error);

    int m_rootFd = -1;
};

}  // namespace Velmora::Platform
