/*
 * Turns a JSON definition file into a list of products sorted by key and a set of version finders
 * for each key, then looks products up on request. Load reads the macros first and hands each
 * entry to AddProduct, which merges the entry with its macro, expands the placeholders and has
 * AddRule build the finders. Find relies on the order left by the sort near the end of Load, and
 * only the product key links a record to its finders.
 */
#include "scanner/Scanner.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "common/Exception.h"
#include "common/JsonReader.h"
#include "common/Log.h"
#include "scanner/FileVersionFinder.h"
#include "scanner/JsonVersionFinder.h"
#include "scanner/PathMacros.h"
#include "scanner/RegKeyVersionFinder.h"
#include "scanner/TokenExpansion.h"

namespace Velmora::UpdateManager {
namespace {

using boost::property_tree::ptree;

const char* const kChannel = "update_manager";

// A member name as one path step: names may hold "." and must not be split at it.
ptree::path_type Member(const std::string& name) {
    return ptree::path_type(name, '\0');
}

// The member of the entry, else of the macro body, else nothing.
const ptree* LookupChild(const ptree& entry, const ptree& macro, const std::string& name) {
    // The first tree that has the member wins whole: an entry's list or object replaces the
    // macro's and is not merged with it. The pointer reaches into the tree passed in, so it is
    // valid only while that tree lives.
    if (auto child = entry.get_child_optional(Member(name))) return &*child;
    if (auto child = macro.get_child_optional(Member(name))) return &*child;
    return nullptr;
}

// A value of type T that counts as present only when its text converts; entry first, then macro.
template <typename T>
boost::optional<T> LookupValue(const ptree& entry, const ptree& macro, const std::string& name) {
    // An entry's text that does not convert falls through to the macro: for an integer, "abc" in
    // the entry and 7 in the macro give 7.
    if (auto value = entry.get_optional<T>(Member(name))) return value;
    return macro.get_optional<T>(Member(name));
}

// "uninstaller"-like members: a text, or an object holding the text per platform.
std::string PlatformText(const ptree& entry, const ptree& macro, const std::string& name,
                         const std::string& platformName) {
    const ptree* value = LookupChild(entry, macro, name);
    if (value == nullptr) return std::string();
    // An object without a member for this platform falls to the last line; a JSON object has no
    // text of its own, so the result is then empty.
    if (auto perPlatform = value->get_child_optional(Member(platformName))) return perPlatform->data();
    return value->data();
}

// Splits at ";" and drops empty pieces: "a;;b;" gives "a" and "b". Spaces around a piece are kept.
std::vector<std::string> SplitPaths(const std::string& text) {
    std::vector<std::string> paths;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        const auto semicolon = text.find(';', start);
        const auto end = semicolon == std::string::npos ? text.size() : semicolon;
        if (end > start) paths.push_back(text.substr(start, end - start));
        if (semicolon == std::string::npos) break;
        start = semicolon + 1;
    }
    return paths;
}

}  // namespace

// The fixed names are tested before the properties, so a property called "name" or "type" cannot
// replace them. "<sku>" and "<product_id>" both give the key's id, whichever of the two the file
// used.
std::string ExpandPlaceholders(const std::string& text, const ProductDescription& record) {
    return ExpandTokens(text, [&record](const std::string& name) -> std::optional<std::string> {
        if (name == "name") return record.name;
        if (name == "sku" || name == "product_id") return record.key.id;
        if (name == "type") return record.key.type;
        if (record.properties.count(name) == 1) return record.properties.find(name)->second.data();
        return std::nullopt;
    });
}

Scanner::Scanner(const std::string& platformName) : m_platformName(platformName) {}

bool Scanner::Load(const boost::filesystem::path& path) {
    // Reset before anything can fail or throw, so that only a run reaching the end counts as
    // loaded.
    m_loaded = false;
    if (path.empty()) return false;

    boost::system::error_code error;
    const auto status = boost::filesystem::status(path, error);
    // Tested ahead of `error` so that a missing file gets its own warning. Both returns come
    // before the clearing below, so the earlier products stay available to Find.
    if (status.type() == boost::filesystem::file_not_found) {
        VELMORA_LOG(kChannel, LogWarning, "Could not find scanner definition file: " << path.string());
        return false;
    }
    if (error) return false;

    // From here on the old content is gone: a file that exists but does not parse leaves the
    // scanner empty.
    m_products.clear();
    m_finderSets.clear();
    m_self = ProductKey();
    m_definitionVersion.clear();
    m_macros.clear();

    ptree root;
    try {
        ReadJsonFile(path.string(), root);
    } catch (const boost::property_tree::ptree_error& e) {
        VELMORA_LOG(kChannel, LogError,
                    " Caught exception while parsing json file " << path.string() << ": " << e.what());
        return false;
    }

    m_definitionVersion = root.get<std::string>("version", std::string());
    try {
        if (auto self = root.get_child_optional("self")) m_self = ReadProductKey(*self, ptree());
        // Macros must be in place before the product loop, because AddProduct looks them up by
        // name. Of two macros with the same name the later one stays.
        if (auto macros = root.get_child_optional("macros")) {
            for (const auto& [name, body] : *macros) m_macros[name] = body;
        }
        for (const auto& [unused, entry] : root.get_child("scanner")) {
            (void)unused;
            // A ptree_error costs only this one product. AddProduct raises it for a bad key or a
            // missing name, before it stores anything, so no half-built record remains. Other
            // exception types leave Load.
            try {
                AddProduct(entry);
            } catch (const boost::property_tree::ptree_error& e) {
                VELMORA_LOG(kChannel, LogWarning,
                            "Bad scanner definition for product '" << entry.get<std::string>("name", std::string())
                                                                   << "': " << e.what());
            }
        }
    } catch (const boost::property_tree::ptree_error& e) {
        VELMORA_LOG(kChannel, LogError, "'scanner' node not found in scanner definition file: " << e.what());
    }

    // Stable, so records with equal keys keep the file's order.
    std::stable_sort(m_products.begin(), m_products.end(),
                     [](const ProductDescription& a, const ProductDescription& b) { return a.key < b.key; });
    // Equal keys are neighbours after the sort, so comparing adjacent records is enough. Only the
    // first such pair is logged, and both records stay in the list.
    const auto duplicate = std::adjacent_find(
        m_products.begin(), m_products.end(),
        [](const ProductDescription& a, const ProductDescription& b) { return a.key == b.key; });
    if (duplicate != m_products.end()) {
        VELMORA_LOG(kChannel, LogError,
                    "Duplicate product in scanner file! sku: " << duplicate->key.id << " type: " << duplicate->key.type);
    }
    m_loaded = true;
    return true;
}

// Builds one record and its finders. The order matters: key, name and properties must be filled in
// before any text is expanded, since the placeholders read them from the record.
void Scanner::AddProduct(const ptree& entry) {
    const std::string macroName = entry.get<std::string>(Member("macro"), std::string());
    if (!macroName.empty() && m_macros.count(macroName) == 0) {
        const std::string message = "Scanner definition file: Unknown macro " + macroName;
        VELMORA_LOG(kChannel, LogError, message);
        throw CException(message, __FILE__, __LINE__);
    }
    // Static, so the reference below stays valid, and empty, so the lookups need no special case
    // for an entry without a macro.
    static const ptree kNoMacro;
    const ptree& macro = macroName.empty() ? kNoMacro : m_macros.at(macroName);

    ProductDescription record(ReadProductKey(entry, macro), "", "", "");
    if (auto name = entry.get_optional<std::string>(Member("name"))) {
        record.name = *name;
    } else {
        // The throwing form of get: a name found in neither place raises ptree_error, and Load
        // skips the product.
        record.name = macro.get<std::string>(Member("name"));
    }
    record.queryServer = LookupValue<bool>(entry, macro, "get_resources").value_or(true);
    record.localVersion = "not_installed";

    // The macro's properties are the base and the entry's go on top: {a:1, b:2} with {b:3, c:4}
    // gives {a:1, b:3, c:4}. Replacing instead of appending keeps each such name single, which
    // ExpandPlaceholders requires before it uses a property.
    if (auto properties = macro.get_child_optional(Member("properties"))) record.properties = *properties;
    if (auto properties = entry.get_child_optional(Member("properties"))) {
        for (const auto& [name, value] : *properties) {
            const auto existing = record.properties.find(name);
            if (existing != record.properties.not_found()) {
                existing->second = value;
            } else {
                record.properties.push_back(std::make_pair(name, value));
            }
        }
    }

    // Path macros go first, so text that comes from the record is not searched for path macros.
    const auto expand = [&record](const std::string& text) { return ExpandPlaceholders(ExpandPathMacros(text), record); };
    // Split after expansion, so a ";" inside a property's value separates paths too.
    record.uninstallerPaths = SplitPaths(expand(PlatformText(entry, macro, "uninstaller", m_platformName)));
    record.uninstallerMinVersion = expand(PlatformText(entry, macro, "uninstaller_min_version", m_platformName));
    record.SelectUninstaller();
    m_products.push_back(record);

    // Creates the set even when the product has no rules. Entries with the same key add their
    // rules to one shared set.
    VersionFinderSet& set = m_finderSets[record.key];
    // Platform rules are added first and the set tries its finders in order, so they take
    // precedence over the general "rules". For each list, the entry's own replaces the macro's.
    if (!m_platformName.empty()) {
        if (const ptree* rules = LookupChild(entry, macro, "rules_" + m_platformName)) {
            for (const auto& rule : *rules) AddRule(set, rule.second, record);
        }
    }
    if (const ptree* rules = LookupChild(entry, macro, "rules")) {
        for (const auto& rule : *rules) AddRule(set, rule.second, record);
    }
    VELMORA_LOG(kChannel, LogInfo,
                set.Count() << " scan rules to find (" << record.key.id << "," << record.key.type << ")");
}

ProductKey Scanner::ReadProductKey(const ptree& entry, const ptree& macro) const {
    const auto productId = LookupValue<std::int32_t>(entry, macro, "product_id");
    const auto sku = LookupValue<std::string>(entry, macro, "sku");
    // Equal flags mean both or neither were found, counting entry and macro together: a product_id
    // in the entry and a sku in its macro is an error. A product_id that is no 32-bit integer
    // counts as absent.
    if (productId.has_value() == sku.has_value())
        throw boost::property_tree::ptree_error("product requires product_id (int) OR sku (string).");
    ProductKey key;
    key.id = productId ? std::to_string(*productId) : *sku;
    key.type = LookupValue<std::string>(entry, macro, "type").value_or("soft");
    return key;
}

void Scanner::AddRule(VersionFinderSet& set, const ptree& rule, const ProductDescription& record) const {
    if (rule.empty()) return;
    // Only the rule's first member counts; its name selects the kind of finder.
    const auto& [kind, value] = rule.front();
    if (kind == "file") {
        set.Add(std::make_unique<FileVersionFinder>(ExpandPlaceholders(value.data(), record)));
    } else if (kind == "json") {
        set.Add(std::make_unique<JsonVersionFinder>(ExpandPlaceholders(value.data(), record)));
    } else if (kind == "regkey") {
        if (value.size() != 2 && value.size() != 3) {
            VELMORA_LOG(kChannel, LogWarning, "Missing a string in RegkeyVersionFinder definition in json '" << kind << "'");
            return;
        }
        // The parts are read by position: key with value name, file, then the optional subfolder,
        // which is empty when only two are given.
        auto part = value.begin();
        const std::string fullKey = (part++)->second.data();
        const std::string file = (part++)->second.data();
        const std::string subFolder = part != value.end() ? part->second.data() : std::string();
        set.Add(std::make_unique<RegKeyVersionFinder>(fullKey, file, subFolder));
    } else {
        VELMORA_LOG(kChannel, LogWarning, "Could not add Unknown Rule '" << kind << "'");
    }
}

ProductDescription Scanner::Find(const ProductKey& key) {
    VELMORA_LOG(kChannel, LogInfo, "Searching for (" << key.id << ", " << key.type << ")");
    // Binary search, valid only on the list sorted by key. Among equal keys it lands on the first,
    // which is the earliest in the file.
    const auto record = std::lower_bound(
        m_products.begin(), m_products.end(), key,
        [](const ProductDescription& product, const ProductKey& wanted) { return product.key < wanted; });
    if (record == m_products.end() || record->key != key) return ProductDescription(key, "", "not_installed", "");

    // The stored record still holds the result of the previous search, so it is reset first.
    record->localVersion = "not_installed";
    const auto set = m_finderSets.find(key);
    if (set != m_finderSets.end()) {
        bool exists = false;
        // The return value is not needed: without a find, the set itself writes "unknown" or
        // "not_installed" into the version.
        set->second.FindVersion(record->localVersion, exists);
        VELMORA_LOG(kChannel, LogInfo,
                    "Searching for " << key.id << ", Found " << record->name << "/" << record->localVersion);
    }
    // Chosen again because the local version may have changed since Load.
    record->SelectUninstaller();
    return *record;
}

}  // namespace Velmora::UpdateManager
