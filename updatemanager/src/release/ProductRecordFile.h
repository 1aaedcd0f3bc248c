#pragma once
// One small JSON record of one product in a folder of the updater's own records
// (<state folder>/<kind>/<SKU>.json, always holding "product_sku"): read only when the folder
// levels and the file are this user's own and no one else may write them, replaced as a whole (a
// fresh private file renamed over it, never written through a link). The records of installed and
// failed versions are built on it. Each object is used by one thread; nothing throws.
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <string>

namespace Velmora::UpdateManager {

class ProductRecordFile {
public:
    enum class Status {
        Missing,   // no record
        Read,      // `record` holds this product's record
        Unusable,  // something is there but cannot be trusted or read; `problem` says why
    };
    struct Reading {
        Status status = Status::Missing;
        boost::property_tree::ptree record;
        std::string problem;
    };

    // stateFolder: the updater's own folder of records ($XDG_STATE_HOME/updater); kind: the
    // record's folder below it ("installed", "failed").
    ProductRecordFile(const std::string& stateFolder, const std::string& kind, const std::string& sku,
                      std::size_t maxBytes);

    // A record of another product, or one that is no JSON object, is Unusable.
    Reading Read() const;
    // Writes `record` with this product's "product_sku" (the folders are made owner-only when
    // missing). False, with the reason, when the file could not be written; the old one then stays.
    bool Write(boost::property_tree::ptree record, std::string* error) const;

    const std::string& Path() const { return m_path; }
    const std::string& Sku() const { return m_sku; }

private:
    std::string m_folder;
    std::string m_sku;
    std::string m_path;
    std::size_t m_maxBytes;
};

}  // namespace Velmora::UpdateManager
