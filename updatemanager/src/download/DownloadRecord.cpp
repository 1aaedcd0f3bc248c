/*
 * Keeps one JSON record per product on disk. PathFor turns the product's type and id into a file
 * path, which Save, Load and Remove then take. Each of these three checks the record's folder
 * before it touches the file, with the same count of own levels, so they agree on which folders
 * are acceptable. Load reports every failure as no record, while Save and Remove return false and
 * can give a reason.
 */
#include "download/DownloadRecord.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <sstream>

#include "common/JsonReader.h"
#include "download/Digest.h"
#include "platform/FileAccess.h"
#include "platform/PrivateFile.h"

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager {
namespace {

// Far above any record (a few hundred bytes).
constexpr std::size_t kMaxRecordBytes = 64 * 1024;
// Longer names (a SKU of some hundred bytes) would pass the file system's limit.
constexpr std::size_t kMaxNameBytes = 200;
// The updater's own levels of a record's folder ("updater/downloads", "releases/<SKU>").
constexpr std::size_t kOwnLevels = 2;

std::string FolderOf(const std::string& path) { return fs::path(path).parent_path().string(); }

// Escapes '_' and '%' as well, which keeps the result unambiguous: "a_b" becomes "a%5Fb", so the
// '_' that PathFor puts between type and id is the only bare one. A leading '.' becomes "%2E", so
// the result never starts with a dot.
std::string Encoded(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (std::isalnum(c) != 0 || c == '-' || (c == '.' && i > 0)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

}  // namespace

std::string DownloadRecord::PathFor(const std::string& recordsFolder, const std::string& type, const std::string& id) {
    std::string name = Encoded(type) + "_" + Encoded(id);
    if (name.size() > kMaxNameBytes) {
        // The encoded name tells every product apart, and so does its digest.
        Digest digest(Digest::Algorithm::Sha256);
        digest.Update(name.data(), name.size());
        // Always 71 bytes, and without a '_', so it cannot equal a name built the plain way, which
        // has one. The limit is checked before ".json" is added.
        name = "sha256-" + digest.FinishHex();
    }
    return (fs::path(recordsFolder) / (name + ".json")).string();
}

std::optional<DownloadRecord> DownloadRecord::Load(const std::string& path) {
    std::string text;
    // Only the user's own file in the updater's own folder, never through a link: a planted
    // record names nothing.
    if (path.empty() || Platform::CheckOwnFolder(FolderOf(path), kOwnLevels) != Platform::OwnFolderState::Ready ||
        Platform::ReadPrivateFile(path, kMaxRecordBytes, text) != Platform::PrivateFileRead::Read) {
        return std::nullopt;
    }
    try {
        std::istringstream in(text);
        boost::property_tree::ptree tree;
        ReadJson(in, tree);
        DownloadRecord record;
        // A get without a default throws when the key is missing or its value does not parse, and
        // the catch below turns that into no record. Folder, name, device and inode are therefore
        // required; birth and the release fields fall back to 0 or empty text.
        record.folder = tree.get<std::string>("folder");
        record.name = tree.get<std::string>("name");
        record.file.device = tree.get<std::uint64_t>("device");
        record.file.inode = tree.get<std::uint64_t>("inode");
        record.file.birth = tree.get<std::uint64_t>("birth", 0);
        record.release.version = tree.get<std::string>("version", "");
        record.release.size = tree.get<std::int64_t>("size", 0);
        record.release.checksum = tree.get<std::string>("checksum", "");
        record.release.sha256 = tree.get<std::string>("sha256", "");
        // A key that is present but empty does not throw, so it is tested separately: without both
        // parts the record names no file.
        if (record.folder.empty() || record.name.empty()) return std::nullopt;
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool DownloadRecord::Save(const std::string& path, std::string* error) const {
    if (path.empty()) {
        if (error != nullptr) *error = "there is no state folder to keep it in";
        return false;
    }
    // The folder must be made and accepted before the file is written; on failure an existing
    // record is left as it was.
    if (!Platform::MakeOwnFolder(FolderOf(path), kOwnLevels, error)) return false;
    boost::property_tree::ptree tree;
    tree.put("folder", folder);
    tree.put("name", name);
    tree.put("device", std::to_string(file.device));
    // write_json writes every value as quoted text; the typed gets in Load parse the digits back.
    tree.put("inode", std::to_string(file.inode));
    tree.put("birth", std::to_string(file.birth));
    tree.put("version", release.version);
    tree.put("size", std::to_string(release.size));
    tree.put("checksum", release.checksum);
    tree.put("sha256", release.sha256);
    std::ostringstream text;
    boost::property_tree::write_json(text, tree);
    return Platform::ReplaceFile(path, text.str(), error);
}

bool DownloadRecord::Remove(const std::string& path, std::string* error) {
    if (path.empty()) return true;
    // Nothing is removed through a link or from a folder that is not the updater's own.
    std::string reason;
    // A missing folder means there is no record, which counts as success; a refused one is an
    // error, and nothing in it is touched.
    switch (Platform::CheckOwnFolder(FolderOf(path), kOwnLevels, &reason)) {
        case Platform::OwnFolderState::Missing:
            return true;
        case Platform::OwnFolderState::Refused:
            if (error != nullptr) *error = "cannot remove " + path + ": " + reason;
            return false;
        case Platform::OwnFolderState::Ready:
            break;
    }
    boost::system::error_code ec;
    // With an error_code this overload reports failure through ec instead of throwing. A file that
    // does not exist leaves ec clear, so removing twice succeeds both times.
    fs::remove(path, ec);
    if (ec && error != nullptr) *error = "cannot remove " + path + ": " + ec.message();
    return !ec;
}

}  // namespace Velmora::UpdateManager
