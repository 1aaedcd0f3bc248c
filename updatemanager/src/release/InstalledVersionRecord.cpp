#include "release/InstalledVersionRecord.h"

#include <openssl/evp.h>

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "common/JsonReader.h"
#include "platform/FileAccess.h"
#include "platform/PrivateFile.h"
#include "release/Version.h"

namespace Velmora::UpdateManager {
namespace {

const char kHex[] = "0123456789ABCDEF";
// Longer names (a SKU of some hundred bytes) would pass the file system's limit: such a SKU is
// named by its SHA-256 instead.
const std::size_t kMaxNameBytes = 200;

std::string Sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kLowerHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex += kLowerHex[digest[i] >> 4];
        hex += kLowerHex[digest[i] & 0xf];
    }
    return hex;
}

// One plain file name per SKU, and another for every other SKU: no "/", no leading ".", so
// neither "." nor ".." nor a hidden name.
std::string FileNameFor(const std::string& sku) {
    std::string name;
    for (std::size_t i = 0; i < sku.size(); ++i) {
        const auto c = static_cast<unsigned char>(sku[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || (c == '.' && i > 0);
        if (plain) {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += kHex[c >> 4];
            name += kHex[c & 0xf];
        }
    }
    if (name.size() > kMaxNameBytes) name = "sha256-" + Sha256Hex(sku);
    return name + ".json";
}

bool IsVersion(const std::string& text) {
    try {
        return ParseVersion(text) != 0;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

}  // namespace

InstalledVersionRecord::InstalledVersionRecord(const std::string& stateFolder, const std::string& sku)
    : m_folder(stateFolder + "/installed"), m_sku(sku), m_path(m_folder + "/" + FileNameFor(sku)) {}

InstalledVersionRecord::Reading InstalledVersionRecord::Read() const {
    Reading reading;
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
    if (sku != m_sku || !IsVersion(version)) {
        reading.problem = m_path + " holds no version of this product";
        return reading;
    }
    reading.status = Status::Read;
    reading.version = version;
    return reading;
}

bool InstalledVersionRecord::Write(const std::string& version, std::string* error) const {
    if (!Platform::MakePrivateFolder(m_folder, error)) return false;
    boost::property_tree::ptree record;
    record.put("product_sku", m_sku);
    record.put("version", version);
    std::ostringstream text;
    boost::property_tree::write_json(text, record, false);
    return Platform::ReplaceFile(m_path, text.str(), error);
}

}  // namespace Velmora::UpdateManager
