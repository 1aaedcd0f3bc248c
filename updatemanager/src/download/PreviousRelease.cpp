#include "download/PreviousRelease.h"

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <sstream>

#include "common/DigestText.h"
#include "common/JsonReader.h"
#include "download/Digest.h"
#include "download/FileChecksum.h"
#include "platform/FileAccess.h"
#include "platform/PrivateFile.h"

namespace fs = boost::filesystem;
using boost::property_tree::ptree;

namespace Velmora::UpdateManager {
namespace {

constexpr std::size_t kMaxRecordBytes = 4096;
// The base's file (BaseCache): the only other name a record may give.
const char* const kBaseName = "base";

std::string LowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

PreviousRelease::PreviousRelease(std::string folder) : m_folder(std::move(folder)) {}

std::string PreviousRelease::OwnPath() const { return m_folder + "/" + kOwnName; }

std::string PreviousRelease::RecordPath() const { return m_folder + "/previous.json"; }

std::string PreviousRelease::PathOf(const Record& record) const { return m_folder + "/" + record.name; }

std::optional<PreviousRelease::Record> PreviousRelease::Read() const {
    std::string text;
    if (Platform::ReadPrivateFile(RecordPath(), kMaxRecordBytes, text) != Platform::PrivateFileRead::Read) {
        return std::nullopt;
    }
    try {
        std::istringstream in(text);
        ptree tree;
        ReadJson(in, tree);
        Record record;
        record.size = tree.get<std::int64_t>("size");
        record.sha256 = LowerCase(tree.get<std::string>("sha256"));
        record.version = tree.get<std::string>("version");
        record.extension = tree.get<std::string>("extension", "");
        record.file.device = tree.get<std::uint64_t>("device");
        record.file.inode = tree.get<std::uint64_t>("inode");
        record.file.birth = tree.get<std::uint64_t>("birth", 0);
        record.name = tree.get<std::string>("file");
        // A name is one of the two this folder uses, never a path that leads elsewhere.
        if (record.size <= 0 || !IsSha256Hex(record.sha256) || record.version.empty() ||
            (record.name != kOwnName && record.name != kBaseName)) {
            return std::nullopt;
        }
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool PreviousRelease::Write(const Record& record, std::string* error) const {
    ptree tree;
    tree.put("version", record.version);
    tree.put("extension", record.extension);
    tree.put("size", std::to_string(record.size));
    tree.put("sha256", record.sha256);
    tree.put("device", std::to_string(record.file.device));
    tree.put("inode", std::to_string(record.file.inode));
    tree.put("birth", std::to_string(record.file.birth));
    tree.put("file", record.name);
    std::ostringstream text;
    boost::property_tree::write_json(text, tree);
    return Platform::ReplaceFile(RecordPath(), text.str(), error);
}

bool PreviousRelease::Take(const std::string& path, Record record, std::string* error) const {
    // The old record names what is about to be replaced: it goes first.
    RemoveRegularFile(RecordPath());
    boost::system::error_code renamed;
    // Whatever is at the name in this private folder is replaced (a link itself, never what it
    // points to).
    fs::rename(path, OwnPath(), renamed);
    if (renamed) {
        if (error != nullptr) *error = "cannot rename " + path + ": " + renamed.message();
        Remove();
        return false;
    }
    std::int64_t size = 0;
    Platform::FileHandle own = Platform::OpenOwnFileForReading(OwnPath(), record.file, size);
    bool kept = own.IsOpen() && size == record.size;
    // A release whose item stated no SHA-256: hashed now, since a revert checks the bytes again.
    if (kept && record.sha256.empty()) kept = ComputeDescriptorDigests(own, size, nullptr, &record.sha256);
    own.Close();
    record.name = kOwnName;
    if (!kept) {
        if (error != nullptr) *error = OwnPath() + " is not the release that was installed";
        Remove();
        return false;
    }
    if (!Write(record, error)) {
        Remove();
        return false;
    }
    return true;
}

Platform::FileHandle PreviousRelease::Open(const Record& record, std::string& reason) const {
    std::int64_t size = 0;
    Platform::FileHandle kept = Platform::OpenOwnFileForReading(PathOf(record), record.file, size);
    if (!kept.IsOpen()) {
        reason = kGone;
        return kept;
    }
    std::string actual;
    if (size != record.size || !ComputeDescriptorDigests(kept, size, nullptr, &actual) ||
        !Digest::SameHex(actual, record.sha256)) {
        reason = kChanged;
        return Platform::FileHandle();
    }
    return kept;
}

void PreviousRelease::Remove() const {
    // The folder is private: a file at its own name is the updater's, with a record or without.
    RemoveRegularFile(RecordPath());
    RemoveRegularFile(OwnPath());
}

}  // namespace Velmora::UpdateManager
