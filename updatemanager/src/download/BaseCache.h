#pragma once
// The base of one product's delta updates: the release file last installed (installer or ZIP),
// kept after a complete installation as "base" in an owner-only folder of its own (the caller
// names it: $XDG_CACHE_HOME/updater/releases/<SKU>/), with a small record "base.json" of its
// size, SHA-256, version, extension and identity (device, inode, birth time) and of the patches
// that failed against it. One base per folder: a new one replaces
// the old, which stays as the product's previous release (PreviousRelease) when it was installed
// by an installer. While a patch downloads it lies there too ("patch", with its DownloadRecord
// "patch.json"). The folder and the two above it ("updater/releases/<SKU>") are the updater's own:
// nothing is read, written or removed through a link there or in anyone else's folder. Only the
// file the record names is ever used as the base, and only files a record names are removed; the
// cache may be deleted at any time (the next update is then a full download). A value; its
// operations do file I/O, block and throw nothing (a failure is their
// result); objects on different threads may work on one folder (the last record written wins).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/DownloadRelease.h"
#include "download/DownloadTarget.h"
#include "download/VerifiedFile.h"
#include "platform/SecureFile.h"

namespace Velmora::UpdateManager {

class BaseCache {
public:
    struct Record {
        std::int64_t size = 0;
        std::string sha256;  // lower-case hexadecimal; empty until known (the release stated none)
        std::string version;
        // How the release was named ("extension" of its confirm file: ".zip", ".exe", ...): a
        // release made from it by a patch whose link names no extension takes this one.
        std::string extension;
        Platform::FileIdentity file;
        // SHA-256s of the patches that failed against this base: never tried again.
        std::vector<std::string> failedPatches;
    };

    // Why a base cannot be used.
    static constexpr const char* kNoBase = "no base";
    static constexpr const char* kBaseChanged = "base changed";

    explicit BaseCache(std::string folder);

    const std::string& Folder() const { return m_folder; }
    std::string BasePath() const;
    // The download of `release`'s patch (its own size and SHA-256) into this folder: "patch", or
    // the first free of "patch (1)", ... when a file no record names holds the name.
    DownloadTarget PatchTarget(const DownloadRelease& patch) const;

    // The record, when there is one that reads (the user's own file, not a link).
    std::optional<Record> Read() const;
    // The record with the base's SHA-256: when it lacks one, the base (the file it names, read
    // without following a link) is hashed once and the record written with it. Nothing when there
    // is no record or no such base.
    std::optional<Record> ReadWithSha256() const;

    // Keeps the checked release `file` (of `version`, named with `extension`) as the base,
    // replacing the one before, which becomes the previous release when it was another version
    // installed by an installer (nothing is kept as previous when no base was there, or it was an
    // archive; the same version again leaves the previous release as it was). The new base is a
    // copy of the bytes read through `file`'s descriptor (the installation hands the sealed copy it
    // ran or unpacked, so the base holds exactly the checked bytes, whatever happened to the
    // installer in the Downloads folder), mode 0600. Its SHA-256 is recorded when the download took
    // it; otherwise it is taken only when a release offers patches (ReadWithSha256), so a full
    // update never pays a second pass over its bytes. False, with the reason, when no base could be
    // kept (the old one is gone then).
    bool Keep(const VerifiedFile& file, const std::string& version, const std::string& extension,
              std::string* error = nullptr) const;

    // Opens the base for a patch made from the file with SHA-256 `sha256`: the file the record
    // names, read through a descriptor that followed no link, hashed again and found to be that
    // file. Answers it open read-only, with its size; not open, with kNoBase (none, or not the
    // recorded file) or kBaseChanged (other bytes) in `reason`.
    Platform::FileHandle OpenBase(const std::string& sha256, std::int64_t& size, std::string& reason) const;

    // Notes that the patch with SHA-256 `patchSha256` failed against the base. False, with the
    // reason, when the record cannot be written.
    bool RecordFailedPatch(const std::string& patchSha256, std::string* error = nullptr) const;

    // After the previous release was installed again: it becomes the base as well (the base of the
    // release it replaced goes), its one file serving both. False, with the reason, when there is
    // no previous release or its file cannot take the base's name.
    bool RestorePrevious(std::string* error = nullptr) const;

    // Removes the base and its record (a base that changed is of no use). The previous release
    // stays, unless the base's file was its bytes.
    void Remove() const;
    // Removes the patch's download (partial or whole, its confirm file) and its record: only the
    // files its record names (a file without one stays, and is passed over by PatchTarget).
    void RemovePatch() const;

private:
    std::string RecordPath() const;
    // Keep's first step: the base being replaced becomes the previous release (or none is kept).
    void KeepPrevious(const std::string& version) const;
    bool Write(const Record& record, std::string* error) const;

    std::string m_folder;
};

}  // namespace Velmora::UpdateManager
