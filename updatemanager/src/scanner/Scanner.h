#pragma once
// Knows, from a JSON scanner definition file, how to find the installed version of each listed
// product, and finds it on request. Used only from the update manager's thread; no lock.
//
// Exceptions: Load throws Velmora::CException for an entry naming an unknown macro, and Load
// and Find let ParseVersion's boost::bad_lexical_cast through (a malformed uninstaller minimum
// version or found version). Callers must catch both and log them; the scanner then keeps
// what was read so far and reports not loaded.

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>
#include <map>
#include <string>
#include <vector>

#include "release/ProductDescription.h"
#include "release/ProductKey.h"
#include "scanner/VersionFinderSet.h"

namespace Velmora::UpdateManager {

// `text` with the placeholders "<name>", "<sku>", "<product_id>", "<type>" and "<property>"
// replaced from `record`; unknown names (and properties defined more than once) stay as written.
std::string ExpandPlaceholders(const std::string& text, const ProductDescription& record);

class Scanner {
public:
    // `platformName` ("windows") picks platform values and the "rules_<platform>" list.
    explicit Scanner(const std::string& platformName);

    // Loads the definition file at `path` (a file-system path; narrow strings are UTF-8) and
    // answers whether that worked; an empty path answers false and keeps the content. See the
    // header comment for the exceptions that escape.
    bool Load(const boost::filesystem::path& path);

    // A copy of the product's description with its installed version as local version
    // ("not_installed" for an unlisted key). Updates the stored record's version and uninstaller.
    ProductDescription Find(const ProductKey& key);

    bool IsLoaded() const { return m_loaded; }
    bool HasFinderSet(const ProductKey& key) const { return m_finderSets.count(key) != 0; }
    const std::map<ProductKey, VersionFinderSet>& FinderSets() const { return m_finderSets; }
    const std::vector<ProductDescription>& Products() const { return m_products; }
    const ProductKey& Self() const { return m_self; }
    const std::string& DefinitionVersion() const { return m_definitionVersion; }
    const std::map<std::string, boost::property_tree::ptree>& Macros() const { return m_macros; }

private:
    void AddProduct(const boost::property_tree::ptree& entry);
    ProductKey ReadProductKey(const boost::property_tree::ptree& entry, const boost::property_tree::ptree& macro) const;
    void AddRule(VersionFinderSet& set, const boost::property_tree::ptree& rule, const ProductDescription& record) const;

    std::string m_platformName;
    std::vector<ProductDescription> m_products;
    std::map<ProductKey, VersionFinderSet> m_finderSets;
    bool m_loaded = false;
    ProductKey m_self;
    std::string m_definitionVersion;
    std::map<std::string, boost::property_tree::ptree> m_macros;
};

}  // namespace Velmora::UpdateManager
