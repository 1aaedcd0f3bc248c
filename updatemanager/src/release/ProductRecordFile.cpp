/*
 * Reads and replaces one product's JSON record. Both directions check the folder levels before
 * touching the file. Reading then passes the contents through the JSON parser and a comparison of
 * the SKU, and a failure on the way comes back as a status with a reason. Writing builds the whole
 * text in memory before the file is replaced.
 */
#include "release/ProductRecordFile.h"

#include <boost/property_tree/json_parser.hpp>
#include <sstream>
#include <utility>

#include "common/JsonReader.h"
#include "platform/FileAccess.h"
#include "platform/PrivateFile.h"
#include "release/SkuFileName.h"

namespace Velmora::UpdateManager {

namespace {

// The updater's own levels of a record's folder: the state folder and the record's kind.
constexpr std::size_t kOwnLevels = 2;

}  // namespace

// Members initialise in declaration order, so m_folder must stay declared before m_path, which is
// built from it.
ProductRecordFile::ProductRecordFile(const std::string& stateFolder, const std::string& kind, const std::string& sku,
                                     std::size_t maxBytes)
    : m_folder(stateFolder + "/" + kind),
      m_sku(sku),
      m_path(m_folder + "/" + SkuFileName(sku) + ".json"),
      m_maxBytes(maxBytes) {}

ProductRecordFile::Reading ProductRecordFile::Read() const {
    Reading reading;
    // A level reached through a link is not the updater's: nothing there is read or written.
    switch (Platform::CheckOwnFolder(m_folder, kOwnLevels, &reading.problem)) {
        case Platform::OwnFolderState::Missing:
            // A missing folder just means no record yet, so any text from the check is dropped and
            // the status keeps its default, Missing.
            reading.problem.clear();
            return reading;
        case Platform::OwnFolderState::Refused:
            reading.status = Status::Unusable;
            return reading;
        case Platform::OwnFolderState::Ready:
            break;
    }
    std::string contents;
    switch (Platform::ReadPrivateFile(m_path, m_maxBytes, contents, &reading.problem)) {
        case Platform::PrivateFileRead::Missing:
            return reading;
        case Platform::PrivateFileRead::Refused:
            reading.status = Status::Unusable;
            return reading;
        case Platform::PrivateFileRead::Read:
            break;
    }
    // Set ahead of parsing so that both failure returns below report Unusable; only passing every
    // check changes it to Read.
    reading.status = Status::Unusable;
    try {
        std::istringstream in(contents);
        ReadJson(in, reading.record);
    } catch (const std::exception& error) {
        reading.problem = m_path + " is not a record: " + error.what();
        // Parsing may have stopped midway, so no partial content is handed out.
        reading.record.clear();
        return reading;
    }
    // A record lacking the member compares as empty text, which no non-empty SKU matches.
    if (reading.record.get<std::string>("product_sku", std::string()) != m_sku) {
        reading.problem = m_path + " is another product's record";
        reading.record.clear();
        return reading;
    }
    reading.status = Status::Read;
    return reading;
}

bool ProductRecordFile::Write(boost::property_tree::ptree record, std::string* error) const {
    if (!Platform::MakeOwnFolder(m_folder, kOwnLevels, error)) return false;
    // "product_sku" leads, as a reader of the file expects to find it.
    boost::property_tree::ptree whole;
    whole.put("product_sku", m_sku);
    // `record` is this call's own copy, so its members can be moved out.
    for (auto& member : record) whole.push_back(std::move(member));
    std::ostringstream text;
    boost::property_tree::write_json(text, whole, false);
    return Platform::ReplaceFile(m_path, text.str(), error);
}

}  // namespace Velmora::UpdateManager
