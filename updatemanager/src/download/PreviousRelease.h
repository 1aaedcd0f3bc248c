#pragma once
// The release installed before the one installed last, kept per product beside the base of delta
// updates (BaseCache's folder, $XDG_CACHE_HOME/updater/releases/<SKU>/), so that a new release
// that does not start can be replaced by it. Its installer's bytes lie in "previous", or, once a
// revert has made that release the base again, in the base's own file (one copy serves both);
// the record "previous.json" holds its version, size, SHA-256, extension, identity (device,
// inode, birth time) and the name of the file that holds it. BaseCache decides what is kept (only
// releases installed by an installer: an archive is never reverted). The base's rules hold: an
// owner-only folder, nothing followed through a link, only the file the record names used, and its
// bytes hashed again before they are run. A value; its operations do file I/O, block and throw
// nothing (a failure is their result).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/SecureFile.h"

namespace Velmora::UpdateManager {

class PreviousRelease {
public:
    struct Record {
        std::int64_t size = 0;
        std::string sha256;  // lower-case hexadecimal, always known
        std::string version;
        std::string extension;  // the confirm file's "extension" of the release
        Platform::FileIdentity file;
        // The name in the folder of the file that holds the bytes: kOwnName or BaseCache's base.
        std::string name;
    };

    static constexpr const char* kOwnName = "previous";
    // Why a kept release cannot be run.
    static constexpr const char* kGone = "the kept installer is gone or was replaced";
    static constexpr const char* kChanged = "the kept installer's bytes changed since it was kept";

    explicit PreviousRelease(std::string folder);

    const std::string& Folder() const { return m_folder; }
    std::string OwnPath() const;
    // Where the bytes of `record` lie.
    std::string PathOf(const Record& record) const;

    // The record, when there is one that reads (the user's own file, not a link, naming a file of
    // this folder).
    std::optional<Record> Read() const;
    // Writes the record (replacing the one before). False, with the reason, when it cannot be.
    bool Write(const Record& record, std::string* error = nullptr) const;

    // Makes the file at `path` in this folder (the base about to be replaced), which `record`
    // describes, the previous release: renamed to OwnPath() (over an older one), found to be the
    // recorded file of the recorded size, hashed when `record` holds no SHA-256, and recorded.
    // False, with the reason, when it cannot be kept; none is kept then.
    bool Take(const std::string& path, Record record, std::string* error = nullptr) const;

    // Opens the kept installer to run it: the file the record names, opened without following a
    // link, of the recorded size and with the recorded SHA-256 once hashed again. Answers it open
    // read-only; not open, with kGone or kChanged in `reason`.
    Platform::FileHandle Open(const Record& record, std::string& reason) const;

    // Removes the record and the file of its own name (never the base's file).
    void Remove() const;

private:
    std::string RecordPath() const;

    std::string m_folder;
};

}  // namespace Velmora::UpdateManager
