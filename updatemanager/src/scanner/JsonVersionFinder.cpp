/*
 * Reads a product's version from a JSON file, at the path the base class has expanded and checks
 * for existence.
 */
#include "scanner/JsonVersionFinder.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "common/JsonReader.h"
#include "common/Log.h"

namespace Velmora::UpdateManager {

JsonVersionFinder::~JsonVersionFinder() = default;

bool JsonVersionFinder::FindVersion(std::string& version, bool& exists) const {
    // Stays true when the reading below fails, so the caller can tell a file without a version
    // from no file.
    exists = PathExists();
    if (!exists) return false;
    try {
        boost::property_tree::ptree tree;
        ReadJsonFile(m_path.string(), tree);
        // A missing member throws before the assignment, into the same handler as a syntax error.
        version = tree.get<std::string>("version");
    } catch (const boost::property_tree::ptree_error& e) {
        VELMORA_LOG("update_manager", LogWarning,
                    "Bad json syntax in file '" << m_path.string() << "': " << e.what());
        return false;
    }
    const bool found = !version.empty();
    if (found) {
        VELMORA_LOG("update_manager", LogDebug,
                    "JsonVersion: Found version " << version << " for item " << m_path.string());
    }
    return found;
}

}  // namespace Velmora::UpdateManager
