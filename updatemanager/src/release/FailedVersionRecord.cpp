#include "release/FailedVersionRecord.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <algorithm>
#include <sstream>

#include "common/JsonReader.h"
#include "platform/FileAccess.h"
#include "platform/PrivateFile.h"
#include "release/SkuFileName.h"
#include "release/Version.h"

namespace Velmora::UpdateManager {

FailedVersionRecord::FailedVersionRecord(const std::string& stateFolder, const std::string& sku)
    : m_folder(stateFolder + "/failed"), m_sku(sku), m_path(m_folder + "/" + SkuFileName(sku) + ".json") {}

namespace {

// The updater's own levels of the record's folder: the state folder and "failed".
constexpr std::size_t kOwnLevels = 2;

}  // namespace

FailedVersionRecord::Reading FailedVersionRecord::Read() const {
    Reading reading;
    // A level reached through a link is not the updater's: nothing there is read or written.
    switch (Platform::CheckOwnFolder(m_folder, kOwnLevels, &reading.problem)) {
        case Platform::OwnFolderState::Missing:
            reading.problem.clear();
            return reading;
        case Platform::OwnFolderState::Refused:
            reading.status = Status::Unusable;
            return reading;
        case Platform::OwnFolderState::Ready:
            break;
    }
    std::string contents;
    switch (Platform::ReadPrivateFile(m_path, kMaxRecordBytes, contents, &reading.problem)) {
        case Platform::PrivateFileRead::Missing:
            return reading;
        case Platform::PrivateFileRead::Refused:
            reading.status = Status::Unusable;
            return reading;
        case Platform::PrivateFileRead::Read:
            break;
    }
    reading.status = Status::Unusable;
    boost::property_tree::ptree record;
    try {
        std::istringstream in(contents);
        ReadJson(in, record);
        if (record.get<std::string>("product_sku", std::string()) != m_sku) {
            reading.problem = m_path + " is another product's record";
            return reading;
        }
        for (const auto& entry : record.get_child("versions")) {
            const std::string version = entry.second.get_value<std::string>();
            if (!entry.first.empty() || !TryParseVersion(version)) {
                reading.problem = m_path + " holds something other than versions";
                reading.versions.clear();
                return reading;
            }
            reading.versions.push_back(version);
        }
    } catch (const std::exception& error) {
        reading.problem = m_path + " is not a record: " + error.what();
        reading.versions.clear();
        return reading;
    }
    reading.status = Status::Read;
    return reading;
}

bool FailedVersionRecord::Add(const std::string& version, std::string* error) const {
    if (!Platform::MakeOwnFolder(m_folder, kOwnLevels, error)) return false;
    Reading reading = Read();
    std::vector<std::string>& versions = reading.versions;
    if (reading.status != Status::Read) versions.clear();
    const std::optional<std::uint64_t> added = TryParseVersion(version);
    versions.erase(std::remove_if(versions.begin(), versions.end(),
                                  [&](const std::string& v) { return TryParseVersion(v) == added; }),
                   versions.end());
    versions.push_back(version);
    if (versions.size() > kMaxVersions) versions.erase(versions.begin(), versions.end() - kMaxVersions);

    boost::property_tree::ptree record;
    record.put("product_sku", m_sku);
    boost::property_tree::ptree list;
    for (const std::string& v : versions) {
        boost::property_tree::ptree entry;
        entry.put_value(v);
        list.push_back({"", entry});
    }
    record.add_child("versions", list);
    std::ostringstream text;
    boost::property_tree::write_json(text, record, false);
    return Platform::ReplaceFile(m_path, text.str(), error);
}

}  // namespace Velmora::UpdateManager
