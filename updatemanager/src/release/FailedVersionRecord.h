#pragma once
// The versions of one product that were installed here and did not start (the health window
// after the relaunch saw them crash or fail): the release policy skips them for good. One small
// file per SKU, <state folder>/failed/<SKU>.json ({"product_sku": ..., "versions": [...]}; the
// SKU's file name as for the installed-version record), replaced as a whole (a fresh private file
// renamed over it, never written through a link) and read only when it is this user's own regular
// file that no one else may write. Deleting it lifts the skip. Each object is used by one thread;
// no state is shared between objects. Nothing throws.

#include <cstddef>
#include <string>
#include <vector>

#include "release/ProductRecordFile.h"

namespace Velmora::UpdateManager {

class FailedVersionRecord {
public:
    enum class Status {
        Missing,   // no record: no release failed to start here
        Read,      // `versions` holds the recorded versions, oldest first
        Unusable,  // something is there but cannot be trusted or read; `problem` says why
    };
    struct Reading {
        Status status = Status::Missing;
        std::vector<std::string> versions;
        std::string problem;
    };

    // stateFolder: the updater's own folder of records ($XDG_STATE_HOME/updater).
    FailedVersionRecord(const std::string& stateFolder, const std::string& sku);

    Reading Read() const;
    // Adds `version` to the record (kept once; the oldest drop out past kMaxVersions). A record
    // that cannot be used is replaced by one that holds `version` alone. False, with the reason,
    // when the file could not be written; the old record then stays as it was.
    bool Add(const std::string& version, std::string* error = nullptr) const;

    const std::string& Path() const { return m_file.Path(); }

    // The most versions kept: a product would have to fail that many releases in a row.
    static constexpr std::size_t kMaxVersions = 32;
    // The largest record read; a longer file is no record of ours.
    static constexpr std::size_t kMaxRecordBytes = 8192;

private:
    ProductRecordFile m_file;
};

}  // namespace Velmora::UpdateManager
