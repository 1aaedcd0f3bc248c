#pragma once
// Which files in the Downloads folder are the updater's own, and what it may do with them; the
// one rule for every writer of a download. A file is the updater's only when the product's
// DownloadRecord names it (same folder and name, same device, inode and birth time) and it is
// still a regular file of this user with one link. Only such a file is ever resumed, truncated, renamed or
// removed; anything else at a name the updater wants is left exactly as it is, and the download
// takes a free name instead ("Setup (1).sh", as browsers do). A download is written as
// "<installer>.part" and takes the installer's name only once it has passed its checks; the
// confirm file "<installer>.confirm" goes with the installer file.
// A value naming one product's download. Its operations do file I/O and throw nothing unless
// said otherwise; copies may be used on different threads at once (the download task and the
// update manager's thread).

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "download/DownloadRecord.h"
#include "download/DownloadRelease.h"
#include "platform/FileHandle.h"

namespace Velmora::UpdateManager {

class DownloadTarget {
public:
    // The last bytes of a partial file that are always fetched again when it is resumed.
    static constexpr std::int64_t kResumeOverlap = 32768;

    // What of this release lies in the folder, counting only the updater's own files.
    enum class Found { Nothing, Partial, Installer };
    struct OnDisk {
        Found found = Found::Nothing;
        std::int64_t size = 0;
    };

    // A partial download open for writing.
    struct Partial {
        Platform::FileHandle file;
        std::int64_t size = 0;
        bool resumed = false;  // an earlier partial file of this release, kept as it was
    };

    // Names nothing: nothing is the updater's.
    DownloadTarget() = default;
    // The download of `release` to `installer`, with the product's record at `recordPath`.
    DownloadTarget(boost::filesystem::path installer, std::string recordPath, DownloadRelease release);

    // Where `release` is downloaded for the wanted installer path: where the record says a file
    // of ours of this release lies; else the wanted name, or the first of "name (1).ext",
    // "name (2).ext", ... (up to 999) whose installer, partial and confirm names are free or
    // hold only files of ours. The wanted name when the folder cannot be looked at or no name is
    // free (the download then fails at OpenPartial, leaving everything as it is). `passedOver`
    // (when given) gets the wanted path when files that are not ours made it take another name.
    static DownloadTarget Choose(const boost::filesystem::path& wanted, const std::string& recordPath,
                                 const DownloadRelease& release, std::string* passedOver = nullptr);

    // Where a partial file of `onDisk` bytes is resumed: kResumeOverlap bytes before its end, 0
    // for a shorter one; -1 when it is as long as the release or longer (`releaseSize` > 0),
    // which is downloaded afresh instead.
    static std::int64_t ResumeOffset(std::int64_t onDisk, std::int64_t releaseSize);

    const boost::filesystem::path& InstallerPath() const { return m_installer; }
    boost::filesystem::path PartialPath() const;
    boost::filesystem::path ConfirmPath() const;
    const std::string& RecordPath() const { return m_record; }
    const DownloadRelease& Release() const { return m_release; }

    // The checked installer or a partial file of this release, when one of ours is there.
    // Throws std::system_error when the folder cannot be looked at.
    OnDisk Inspect() const;

    // Opens the partial download for writing. With `keep`, a partial file of ours of this release
    // is resumed as it is. Otherwise (or without one) the files of ours in the way (another
    // release's, a partial not kept, an installer without its confirm file) are removed, and a
    // new empty partial file is made (mode 0600) and recorded before a byte is written. Throws
    // std::system_error when a name is taken by a file that is not ours (left as it is), or the
    // file cannot be made or recorded.
    Partial OpenPartial(bool keep) const;

    // Gives the checked partial file (open as `file`) the installer's name; never over an entry
    // that is there (a file that is not ours: left alone). False, with the reason in `error`.
    bool Complete(const Platform::FileHandle& file, std::string* error) const;

    // Removes the files of ours: the installer with its confirm file, and the partial file; then
    // the record. Missing files are fine; nothing else is touched. False on the first failure,
    // with the reason in `error`.
    bool Remove(std::string* error = nullptr) const;

private:
    // The record, when it names this target (folder and name) for this release.
    std::optional<DownloadRecord> RecordOfThisDownload() const;
    // Every name of this target is free or holds a file `record` names.
    bool Free(const std::optional<DownloadRecord>& record) const;

    boost::filesystem::path m_installer;
    std::string m_record;
    DownloadRelease m_release;
};

}  // namespace Velmora::UpdateManager
