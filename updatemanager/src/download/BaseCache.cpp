#include "download/BaseCache.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <random>
#include <sstream>
#include <system_error>

#include "common/DigestText.h"
#include "common/JsonReader.h"
#include "download/Digest.h"
#include "download/FileChecksum.h"
#include "download/PreviousRelease.h"
#include "platform/FileAccess.h"
#include "platform/PrivateFile.h"

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

namespace Velmora::UpdateManager {
namespace {

// Far above any record (a few hundred bytes, and a line per failed patch).
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// Failed patches remembered per base; older ones drop out (the server would have to offer that
// many broken patches for one base in turn).
constexpr std::size_t kMaxFailedPatches = 64;
// The updater's own levels of the folder: "updater/releases/<SKU>" in the cache folder.
constexpr std::size_t kOwnLevels = 3;

std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A name in the folder that nothing holds (a leftover of a run that stopped half-way is left
// alone: no record names it).
std::string FreeName(const std::string& folder) {
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string path = folder + "/base." + std::to_string(random()) + ".new";
        if (!Platform::LookAt(path)) return path;
    }
    throw std::system_error(EEXIST, std::generic_category(), "no free name in " + folder);
}

// The new base, made in the cache's folder: a copy of the checked bytes, read through the
// handle that was checked (the installer's sealed copy: no other program can have changed them).
// Open read-write (mode 0600), or not open with the reason.
Platform::FileHandle PlaceBase(const VerifiedFile& file, const std::string& path, std::string* error) {
    Platform::FileIdentity identity;
    Platform::FileHandle copy = Platform::CreateNewFile(path, identity);
    if (!Platform::CopyContents(file.File(), copy, file.Size(), error)) {
        copy.Close();
        Platform::UnlinkIfIdentity(path, identity);
        return Platform::FileHandle();
    }
    return copy;
}

}  // namespace

BaseCache::BaseCache(std::string folder) : m_folder(std::move(folder)) {}

std::string BaseCache::BasePath() const { return m_folder + "/base"; }

std::string BaseCache::RecordPath() const { return m_folder + "/base.json"; }

DownloadTarget BaseCache::PatchTarget(const DownloadRelease& patch) const {
    // A file no record names (a run that stopped before recording it) is left alone: the patch
    // then takes the next free name, as a download does beside the user's files.
    return DownloadTarget::Choose(fs::path(m_folder) / "patch", m_folder + "/patch.json", patch);
}

std::optional<BaseCache::Record> BaseCache::Read() const {
    std::string text;
    // Nothing is read through a link, or from a folder of anyone else's.
    if (Platform::CheckOwnFolder(m_folder, kOwnLevels) != Platform::OwnFolderState::Ready ||
        Platform::ReadPrivateFile(RecordPath(), kMaxRecordBytes, text) != Platform::PrivateFileRead::Read) {
        return std::nullopt;
    }
    try {
        std::istringstream in(text);
        ptree tree;
        ReadJson(in, tree);
        Record record;
        record.size = tree.get<std::int64_t>("size");
        record.sha256 = LowerCase(tree.get<std::string>("sha256"));
        record.version = tree.get<std::string>("version", "");
        record.extension = tree.get<std::string>("extension", "");
        record.file.device = tree.get<std::uint64_t>("device");
        record.file.inode = tree.get<std::uint64_t>("inode");
        record.file.birth = tree.get<std::uint64_t>("birth", 0);
        if (const auto failed = tree.get_child_optional("failed_patches")) {
            for (const auto& entry : *failed) record.failedPatches.push_back(LowerCase(entry.second.data()));
        }
        if (record.size <= 0 || (!record.sha256.empty() && !IsSha256Hex(record.sha256))) return std::nullopt;
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool BaseCache::Write(const Record& record, std::string* error) const {
    ptree tree;
    tree.put("version", record.version);
    tree.put("extension", record.extension);
    tree.put("size", std::to_string(record.size));
    tree.put("sha256", record.sha256);
    tree.put("device", std::to_string(record.file.device));
    tree.put("inode", std::to_string(record.file.inode));
    tree.put("birth", std::to_string(record.file.birth));
    // The JSON writer has no empty list: the member is left out until a patch fails.
    if (!record.failedPatches.empty()) {
        ptree failed;
        for (const std::string& sha256 : record.failedPatches) {
            ptree entry;
            entry.put_value(sha256);
            failed.push_back({"", entry});
        }
        tree.add_child("failed_patches", failed);
    }
    std::ostringstream text;
    boost::property_tree::write_json(text, tree);
    return Platform::ReplaceFile(RecordPath(), text.str(), error);
}

bool BaseCache::Keep(const VerifiedFile& file, const std::string& version, const std::string& extension,
                     std::string* error) const {
    try {
        if (!Platform::MakeOwnFolder(m_folder, kOwnLevels, error)) return false;
        Record record;
        record.size = file.Size();
        record.version = version;
        record.extension = extension;
        record.sha256 = LowerCase(file.Sha256());
        KeepPrevious(version);
        // The old record goes first: a base without its record is never taken for one.
        Remove();
        const std::string placed = FreeName(m_folder);
        Platform::FileHandle base = PlaceBase(file, placed, error);
        if (!base.IsOpen()) return false;
        record.file = base.Identity();
        const bool sized = base.Size() == record.size;
        base.Close();
        // Whatever is at the base's name in this private folder is replaced (a link itself, never
        // what it points to).
        boost::system::error_code renamed;
        if (sized) fs::rename(placed, BasePath(), renamed);
        std::string why = renamed ? "cannot rename " + placed + ": " + renamed.message() : std::string();
        if (!sized || renamed || !Write(record, &why)) {
            if (error != nullptr) *error = sized ? why : placed + " does not have the release's size";
            Platform::UnlinkIfIdentity(placed, record.file);
            Remove();
            return false;
        }
        return true;
    } catch (const std::system_error& failure) {
        if (error != nullptr) *error = failure.what();
        return false;
    }
}

void BaseCache::KeepPrevious(const std::string& version) const {
    const PreviousRelease previous(m_folder);
    std::optional<PreviousRelease::Record> kept = previous.Read();
    if (kept && kept->name != PreviousRelease::kOwnName) {
        // Its bytes are the base's file, about to be replaced: they move to a name of their own.
        boost::system::error_code moved;
        fs::rename(BasePath(), previous.OwnPath(), moved);
        kept->name = PreviousRelease::kOwnName;
        if (moved || !previous.Write(*kept)) {
            previous.Remove();
            kept.reset();
        }
    }
    const std::optional<Record> base = Read();
    // What was installed before is not known: no older record may stand for it.
    if (!base) return previous.Remove();
    // The same release again: the one before it is still the one to go back to.
    if (base->version == version) return;
    // The base is the previous release already (a revert made it the base); it has just moved.
    if (kept && kept->file == base->file) return;
    // An archive is not installed by an installer, so it is never installed again.
    if (base->extension == ".zip") return previous.Remove();
    PreviousRelease::Record record;
    record.size = base->size;
    record.sha256 = base->sha256;
    record.version = base->version;
    record.extension = base->extension;
    record.file = base->file;
    previous.Take(BasePath(), record);
}

bool BaseCache::RestorePrevious(std::string* error) const {
    const PreviousRelease previous(m_folder);
    std::optional<PreviousRelease::Record> kept = previous.Read();
    if (!kept) {
        if (error != nullptr) *error = "no earlier release is kept";
        return false;
    }
    if (kept->name != PreviousRelease::kOwnName) return true;
    // The base of the release that did not start is of no use now.
    Remove();
    boost::system::error_code renamed;
    fs::rename(previous.PathOf(*kept), BasePath(), renamed);
    if (renamed) {
        if (error != nullptr) *error = "cannot rename " + previous.PathOf(*kept) + ": " + renamed.message();
        return false;
    }
    Record record;
    record.size = kept->size;
    record.sha256 = kept->sha256;
    record.version = kept->version;
    record.extension = kept->extension;
    record.file = kept->file;
    kept->name = "base";
    return Write(record, error) && previous.Write(*kept, error);
}

std::optional<BaseCache::Record> BaseCache::ReadWithSha256() const {
    std::optional<Record> record = Read();
    if (!record || !record->sha256.empty()) return record;
    std::int64_t size = 0;
    Platform::FileHandle base = Platform::OpenOwnFileForReading(BasePath(), record->file, size);
    if (!base.IsOpen()) return std::nullopt;
    const bool read = size == record->size && ComputeDescriptorDigests(base, size, nullptr, &record->sha256);
    base.Close();
    // A base that cannot be hashed is of no use; one that can is hashed only this once.
    if (!read || !Write(*record, nullptr)) return std::nullopt;
    return record;
}

Platform::FileHandle BaseCache::OpenBase(const std::string& sha256, std::int64_t& size, std::string& reason) const {
    const std::optional<Record> record = Read();
    reason = kNoBase;
    if (!record) return Platform::FileHandle();
    Platform::FileHandle base = Platform::OpenOwnFileForReading(BasePath(), record->file, size);
    if (!base.IsOpen()) return base;
    std::string actual;
    if (size != record->size || !ComputeDescriptorDigests(base, size, nullptr, &actual) ||
        !Digest::SameHex(actual, sha256)) {
        reason = kBaseChanged;
        return Platform::FileHandle();
    }
    return base;
}

bool BaseCache::RecordFailedPatch(const std::string& patchSha256, std::string* error) const {
    std::optional<Record> record = Read();
    if (!record) return true;  // no base: nothing will try the patch against it
    record->failedPatches.push_back(LowerCase(patchSha256));
    if (record->failedPatches.size() > kMaxFailedPatches) record->failedPatches.erase(record->failedPatches.begin());
    return Write(*record, error);
}

void BaseCache::RemovePatch() const {
    // Only what the patch's record names (the record checks the folder is the updater's own).
    DownloadTarget(fs::path(m_folder) / "patch", m_folder + "/patch.json", DownloadRelease{}).Remove();
}

void BaseCache::Remove() const {
    if (Platform::CheckOwnFolder(m_folder, kOwnLevels) != Platform::OwnFolderState::Ready) return;
    if (const std::optional<Record> record = Read()) Platform::UnlinkIfIdentity(BasePath(), record->file);
    RemoveRegularFile(RecordPath());
}

}  // namespace Velmora::UpdateManager
