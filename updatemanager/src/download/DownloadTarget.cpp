/*
 * Decides which files in a download folder belong to the updater, and creates, finishes and
 * removes only those. A record saved on disk holds the identity of the one file in question, and
 * the public operations load it afresh instead of keeping it in memory. Choose picks a name,
 * OpenPartial resumes or creates the partial file and saves the record, and Complete then renames
 * it. Until OpenPartial has saved a record, Inspect finds nothing and Remove has nothing to do.
 */
#include "download/DownloadTarget.h"

#include <cerrno>
#include <system_error>

#include "download/DownloadName.h"
#include "download/FileChecksum.h"
#include "platform/FileAccess.h"
#include "platform/SecureFile.h"

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager {
namespace {

// Appends to the whole name and replaces no extension: "Setup.sh" becomes "Setup.sh.part".
fs::path WithSuffix(const fs::path& path, const char* suffix) { return fs::path(path.string() + suffix); }

// The file at `path` is the one `record` names (device, inode, birth time), and still a regular
// file of this user with one link (a second link would let a write reach another name).
bool IsRecorded(const fs::path& path, const DownloadRecord& record) {
    const std::optional<Platform::FileStatus> status = Platform::LookAt(path.string());
    return status && status->regular && status->ownedByUser && status->links == 1 && status->identity == record.file;
}

// Neither kind nor owner is checked: whatever LookAt reports makes the name unavailable.
bool Taken(const fs::path& path) { return Platform::LookAt(path.string()).has_value(); }

[[noreturn]] void Refuse(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Removes the files `record` names: the installer with its confirm file, and the partial file.
bool RemoveRecorded(const DownloadRecord& record, std::string* error) {
    const fs::path installer = fs::path(record.folder) / record.name;
    const fs::path partial = WithSuffix(installer, ".part");
    // One recorded identity serves both names, because a rename keeps the inode: the file is found
    // here after Complete and under the partial name before it.
    if (IsRecorded(installer, record)) {
        if (!Platform::UnlinkIfIdentity(installer.string(), record.file)) {
            if (error != nullptr) *error = "cannot remove " + installer.string();
            return false;
        }
        // Its confirm file goes with it: a folder there is never removed.
        if (!RemoveRegularFile(WithSuffix(installer, ".confirm"), error)) return false;
    }
    if (IsRecorded(partial, record) && !Platform::UnlinkIfIdentity(partial.string(), record.file)) {
        if (error != nullptr) *error = "cannot remove " + partial.string();
        return false;
    }
    // Also reached when neither name holds the recorded file. An entry that no longer matches the
    // record is skipped and does not count as a failure.
    return true;
}

}  // namespace

DownloadTarget::DownloadTarget(fs::path installer, std::string recordPath, DownloadRelease release)
    : m_installer(std::move(installer)), m_record(std::move(recordPath)), m_release(std::move(release)) {}

fs::path DownloadTarget::PartialPath() const { return WithSuffix(m_installer, ".part"); }

fs::path DownloadTarget::ConfirmPath() const { return WithSuffix(m_installer, ".confirm"); }

std::int64_t DownloadTarget::ResumeOffset(std::int64_t onDisk, std::int64_t releaseSize) {
    // With a release of 100000 bytes, 100000 on disk gives -1, 50000 resumes at 17232 and 32768
    // starts at 0. A release size of 0 or less skips this test, so only the overlap counts.
    if (releaseSize > 0 && onDisk >= releaseSize) return -1;
    return onDisk > kResumeOverlap ? onDisk - kResumeOverlap : 0;
}

DownloadTarget DownloadTarget::Choose(const fs::path& wanted, const std::string& recordPath,
                                      const DownloadRelease& release, std::string* passedOver) {
    const fs::path folder = wanted.parent_path();
    const std::string name = wanted.filename().string();
    try {
        const std::optional<DownloadRecord> record = DownloadRecord::Load(recordPath);
        if (record && record->folder == folder.string() && record->release == release) {
            // Uses the recorded name, not the wanted one, so a download that went to a numbered
            // name earlier is found there again.
            const DownloadTarget ours(folder / record->name, recordPath, release);
            // A record whose files are gone or were replaced does not hold its name: the search
            // below starts again from the wanted one.
            if (ours.Inspect().found != Found::Nothing) return ours;
        }
        for (int number = 0; number <= DownloadName::kMaxNumber; ++number) {
            DownloadTarget candidate(folder / (number == 0 ? name : DownloadName::Numbered(name, number)), recordPath,
                                     release);
            if (candidate.Free(record)) {
                if (number > 0 && passedOver != nullptr) *passedOver = wanted.string();
                return candidate;
            }
        }
    } catch (const std::system_error&) {
        // A folder that cannot be looked at takes no download either.
    }
    return DownloadTarget(wanted, recordPath, release);
}

std::optional<DownloadRecord> DownloadTarget::RecordOfThisDownload() const {
    std::optional<DownloadRecord> record = DownloadRecord::Load(m_record);
    if (!record || record->folder != m_installer.parent_path().string() || record->name != m_installer.filename().string() ||
        record->release != m_release) {
        return std::nullopt;
    }
    return record;
}

// The record's release is not compared here, so a file of ours from an older release leaves the
// name usable; OpenPartial removes it before making the new one.
bool DownloadTarget::Free(const std::optional<DownloadRecord>& record) const {
    const auto freeOrOurs = [&](const fs::path& path) { return !Taken(path) || (record && IsRecorded(path, *record)); };
    // A confirm file is free to replace only beside an installer of ours.
    const bool confirmFree = !Taken(ConfirmPath()) || (record && IsRecorded(m_installer, *record));
    return freeOrOurs(m_installer) && freeOrOurs(PartialPath()) && confirmFree;
}

DownloadTarget::OnDisk DownloadTarget::Inspect() const {
    const std::optional<DownloadRecord> record = RecordOfThisDownload();
    if (!record) return {};
    // The installer is looked at first, so a finished download is reported ahead of a partial one.
    for (const auto& [path, found] : {std::pair{m_installer, Found::Installer}, std::pair{PartialPath(), Found::Partial}}) {
        if (IsRecorded(path, *record)) return {found, Platform::LookAt(path.string())->size};
    }
    return {};
}

DownloadTarget::Partial DownloadTarget::OpenPartial(bool keep) const {
    const std::string partial = PartialPath().string();
    if (keep) {
        if (const std::optional<DownloadRecord> record = RecordOfThisDownload()) {
            Partial kept;
            // Passing the recorded identity ties the opening to that very file, not to whatever
            // has the name now. If it does not open, the code below starts afresh.
            kept.file = Platform::OpenOwnFile(partial, record->file, kept.size);
            if (kept.file.IsOpen()) {
                kept.resumed = true;
                return kept;
            }
        }
    }
    // The old record may name another file or folder than this target. Its files have to go before
    // Save replaces the record, since afterwards nothing would identify them as ours.
    if (const std::optional<DownloadRecord> old = DownloadRecord::Load(m_record)) {
        std::string error;
        if (!RemoveRecorded(*old, &error)) Refuse(EIO, error);
    }
    // The recorded files are gone by now, so whatever still holds one of the three names belongs
    // to someone else and stops the download before anything is created.
    for (const fs::path& path : {m_installer, PartialPath(), ConfirmPath()}) {
        if (Taken(path)) Refuse(EEXIST, path.string() + " is not the updater's file; it is left as it is");
    }
    DownloadRecord record;
    record.folder = m_installer.parent_path().string();
    record.name = m_installer.filename().string();
    record.release = m_release;
    Partial made;
    // Creation comes before Save because it supplies the identity in record.file that the record
    // has to store.
    made.file = Platform::CreateNewFile(partial, record.file);
    std::string error;
    if (!record.Save(m_record, &error)) {
        // Unrecorded, the file could never be told from a file of someone else's.
        made.file.Close();
        Platform::UnlinkIfIdentity(partial, record.file);
        Refuse(EIO, "cannot record the download" + (m_record.empty() ? std::string() : " in " + m_record) + ": " + error);
    }
    return made;
}

bool DownloadTarget::Complete(const Platform::FileHandle& file, std::string* error) const {
    const std::string partial = PartialPath().string();
    // The checks were made on the open file, so the partial name must still lead to it; otherwise
    // the installer's name could go to content nobody checked.
    if (!Platform::NamesSameFile(partial, file)) {
        if (error != nullptr) *error = partial + " was replaced during the download";
        return false;
    }
    std::string reason;
    if (!Platform::RenameOpenFileNoReplace(file, partial, m_installer.string(), &reason)) {
        // EEXIST means the installer's name was taken after OpenPartial found it free; that gets
        // its own message, other failures keep the rename's reason.
        if (error != nullptr) {
            *error = errno == EEXIST ? m_installer.string() + " is not the updater's file; it is left as it is" : reason;
        }
        return false;
    }
    return true;
}

bool DownloadTarget::Remove(std::string* error) const {
    try {
        const std::optional<DownloadRecord> record = DownloadRecord::Load(m_record);
        if (!record) return true;
        // The record goes last, and only if the files could be removed: after a failure it still
        // names them, so a later call can try again.
        return RemoveRecorded(*record, error) && DownloadRecord::Remove(m_record, error);
    } catch (const std::system_error& failure) {
        if (error != nullptr) *error = failure.what();
        return false;
    }
}

}  // namespace Velmora::UpdateManager
