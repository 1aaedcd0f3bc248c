#pragma once
// The updater's note of the one file it made in the Downloads folder for a product: where it is
// (folder and installer name; while partial the same file is "<name>.part"), which file it is
// (device, inode and birth time, so that no other file of that name passes for it), and the release
// it belongs to. One small JSON file per product in the state folder
// ($XDG_STATE_HOME/updater/downloads/), whose last two levels are the updater's own: through a
// link, or in a folder of anyone else's, a record is neither read, written nor removed. A plain
// value; Load, Save and Remove do file I/O and are thread-safe (no shared state).

#include <cstdint>
#include <optional>
#include <string>

#include "download/DownloadRelease.h"
#include "platform/SecureFile.h"

namespace Velmora::UpdateManager {

struct DownloadRecord {
    std::string folder;
    std::string name;
    Platform::FileIdentity file;
    DownloadRelease release;

    // The record of product `type`/`id` in `recordsFolder`: "<type>_<id>.json", both
    // percent-encoded (every byte but letters, digits, '-' and a '.' that does not lead); a name
    // that would pass 200 bytes is "sha256-<hex of that encoded name>.json" instead.
    static std::string PathFor(const std::string& recordsFolder, const std::string& type, const std::string& id);

    // The record at `path`; nothing when there is none or it cannot be read (a damaged record
    // names no file: what it named is then not taken for the updater's).
    static std::optional<DownloadRecord> Load(const std::string& path);
    // Writes the record (its folder made, mode 0700, when missing; the file replaced, mode 0600).
    // False, with the reason in `error`, when it cannot be written.
    bool Save(const std::string& path, std::string* error = nullptr) const;
    // Removes the record; a missing one is fine.
    static bool Remove(const std::string& path, std::string* error = nullptr);
};

}  // namespace Velmora::UpdateManager
