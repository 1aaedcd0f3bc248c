#pragma once
// The version of one product that the updater last installed on this machine: the floor below which
// no release is taken. One small file per SKU, <state folder>/installed/<SKU>.json ({"product_sku":
// ..., "version": ...}; bytes of the SKU other than letters, digits, '_', '-' and a '.' that does
// not lead are written %XX), replaced as a whole (a fresh private file renamed over it, never
// written through a link) and read only when it is this user's own regular file that no one else
// may write. The state folder and its "installed" folder are the updater's own: a link or a folder
// of anyone else's at either level is neither read from nor written to. Each object is used by one
// thread; no state is shared between objects. Nothing throws.

#include <cstddef>
#include <string>

#include "release/ProductRecordFile.h"

namespace Velmora::UpdateManager {

class InstalledVersionRecord {
public:
    enum class Status {
        Missing,   // no record: nothing was installed here yet
        Read,      // `version` holds the recorded version
        Unusable,  // something is there but cannot be trusted or read; `problem` says why
    };
    struct Reading {
        Status status = Status::Missing;
        std::string version;
        std::string problem;
    };

    // stateFolder: the updater's own folder of records ($XDG_STATE_HOME/updater).
    InstalledVersionRecord(const std::string& stateFolder, const std::string& sku);

    Reading Read() const;
    // Records `version` as installed (the folders are made owner-only when missing). False, with
    // the reason, when the file could not be written; the old record then stays as it was.
    bool Write(const std::string& version, std::string* error = nullptr) const;

    const std::string& Path() const { return m_file.Path(); }

    // The largest record read; a longer file is no record of ours.
    static constexpr std::size_t kMaxRecordBytes = 4096;

private:
    ProductRecordFile m_file;
};

}  // namespace Velmora::UpdateManager
