/*
 * Stores one version string per product through ProductRecordFile and accepts it on the way back
 * only if it parses. Write replaces the record without reading the old one, so a lower version
 * overwrites a higher one; nothing here compares the two.
 */
#include "release/InstalledVersionRecord.h"

#include "release/Version.h"

namespace Velmora::UpdateManager {

InstalledVersionRecord::InstalledVersionRecord(const std::string& stateFolder, const std::string& sku)
    : m_file(stateFolder, "installed", sku, kMaxRecordBytes) {}

InstalledVersionRecord::Reading InstalledVersionRecord::Read() const {
    Reading reading;
    ProductRecordFile::Reading file = m_file.Read();
    reading.problem = std::move(file.problem);
    switch (file.status) {
        case ProductRecordFile::Status::Missing:
            return reading;
        case ProductRecordFile::Status::Unusable:
            reading.status = Status::Unusable;
            return reading;
        case ProductRecordFile::Status::Read:
            break;
    }
    // The default keeps get from throwing when the member is missing, so that case goes through
    // the same parse test as a malformed version.
    const std::string version = file.record.get<std::string>("version", std::string());
    if (!TryParseVersion(version)) {
        reading.status = Status::Unusable;
        reading.problem = Path() + " holds no version of this product";
        return reading;
    }
    reading.status = Status::Read;
    reading.version = version;
    return reading;
}

bool InstalledVersionRecord::Write(const std::string& version, std::string* error) const {
    boost::property_tree::ptree record;
    record.put("version", version);
    return m_file.Write(std::move(record), error);
}

}  // namespace Velmora::UpdateManager
