/*
 * Turns one product's record file into a list of versions and back. ProductRecordFile does the
 * file work; Read checks the content on top of it, and one bad entry makes the whole record
 * unusable. Add starts from what Read returns, changes the list in memory and writes it out in
 * full.
 */
#include "release/FailedVersionRecord.h"

#include <algorithm>
#include <utility>

#include "release/Version.h"

namespace Velmora::UpdateManager {

FailedVersionRecord::FailedVersionRecord(const std::string& stateFolder, const std::string& sku)
    : m_file(stateFolder, "failed", sku, kMaxRecordBytes) {}

FailedVersionRecord::Reading FailedVersionRecord::Read() const {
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
    // Holds for every exit below until the whole list has been read; a missing "versions" member
    // makes get_child throw and ends as unusable too.
    reading.status = Status::Unusable;
    try {
        for (const auto& entry : file.record.get_child("versions")) {
            const std::string version = entry.second.get_value<std::string>();
            // Array elements have an empty key in a property tree, so a named key means an object,
            // not a list.
            if (!entry.first.empty() || !TryParseVersion(version)) {
                reading.problem = Path() + " holds something other than versions";
                reading.versions.clear();
                return reading;
            }
            reading.versions.push_back(version);
        }
    } catch (const std::exception& error) {
        reading.problem = Path() + " is not a record: " + error.what();
        reading.versions.clear();
        return reading;
    }
    reading.status = Status::Read;
    return reading;
}

bool FailedVersionRecord::Add(const std::string& version, std::string* error) const {
    Reading reading = Read();
    std::vector<std::string>& versions = reading.versions;
    if (reading.status != Status::Read) versions.clear();
    const std::optional<std::uint64_t> added = TryParseVersion(version);
    // Equality is by parsed value, not by text. A version already listed moves to the end, so it
    // counts as the newest again.
    versions.erase(std::remove_if(versions.begin(), versions.end(),
                                  [&](const std::string& v) { return TryParseVersion(v) == added; }),
                   versions.end());
    versions.push_back(version);
    // With 33 entries, end() - 32 points at the second, so just the first, the oldest, goes.
    if (versions.size() > kMaxVersions) versions.erase(versions.begin(), versions.end() - kMaxVersions);

    boost::property_tree::ptree list;
    for (const std::string& v : versions) {
        boost::property_tree::ptree entry;
        entry.put_value(v);
        list.push_back({"", entry});
    }
    boost::property_tree::ptree record;
    record.add_child("versions", list);
    return m_file.Write(std::move(record), error);
}

}  // namespace Velmora::UpdateManager
