#include "release/InstalledVersionRecord.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "common/JsonReader.h"
#include "platform/FileAccess.h"
#include "platform/PrivateFile.h"
#include "release/SkuFileName.h"
#include "release/Version.h"

namespace Velmora::UpdateManager {

InstalledVersionRecord::InstalledVersionRecord(const std::string& stateFolder, const std::string& sku)
    : m_folder(stateFolder + "/installed"), m_sku(sku), m_path(m_folder + "/" + SkuFileName(sku) + ".json") {}

namespace {

// The updater's own levels of the record's folder: the state folder and "installed".
constexpr std::size_t kOwnLevels = 2;

}  // namespace

InstalledVersionRecord::Reading InstalledVersionRecord::Read() const {
    Reading reading;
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
    } catch (const std::exception& error) {
        reading.problem = m_path + " is not a record: " + error.what();
        return reading;
    }
    const std::string sku = record.get<std::string>("product_sku", std::string());
    const std::string version = record.get<std::string>("version", std::string());
    if (sku != m_sku || !TryParseVersion(version)) {
        reading.problem = m_path + " holds no version of this product";
        return reading;
    }
    reading.status = Status::Read;
    reading.version = version;
    return reading;
}

bool InstalledVersionRecord::Write(const std::string& version, std::string* error) const {
    if (!Platform::MakeOwnFolder(m_folder, kOwnLevels, error)) return false;
    boost::property_tree::ptree record;
    record.put("product_sku", m_sku);
    record.put("version", version);
    std::ostringstream text;
    boost::property_tree::write_json(text, record, false);
    return Platform::ReplaceFile(m_path, text.str(), error);
}

}  // namespace Velmora::UpdateManager
