// Fuzz target: a resources server answer, read as the HTTP client reads it (the nesting-limited
// JSON reader into a property tree), then merged item by item into registered product descriptions the way the
// update manager does (match on "product_sku" / "product_id", AddResourceServerInfo), followed
// by what the manager reads from a merged description next (latest version, supported systems)
// and the release policy's decision on the item as offered (its expiry and rollout read too).
// Each answer is merged twice: as a program without release keys, and as one that requires a
// signature by a key whose private half was thrown away (so nothing may be accepted there).
// Besides sanitizer findings, the target aborts when a refused item changed the description, when
// an item was accepted without a valid signature, or when the policy would take such an item.

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "common/JsonReader.h"
#include "release/ProductDescription.h"
#include "release/ProductKey.h"
#include "release/ReleaseSelection.h"
#include "release/ReleaseSignature.h"
#include "release/Version.h"

using Velmora::UpdateManager::ProductDescription;
using Velmora::UpdateManager::ProductKey;
using Velmora::UpdateManager::ReleaseSignature;

namespace {

// Every field an item may set, as one text.
std::string MergedFields(const ProductDescription& d) {
    return d.name + '\n' + d.latestVersion + '\n' + d.installerUrl + '\n' + d.productPageUrl + '\n' +
           d.releaseNotesUrl + '\n' + d.platformMinVersion + '\n' + d.platformMaxVersion + '\n' +
           d.platformDisplayVersion + '\n' + std::to_string(d.expectedSize) + '\n' + d.checksum + '\n' + d.sha256 +
           '\n' + d.signature;
}

// A public key whose private half no longer exists: no input can carry a valid signature.
const char* const kUnusableKey = "mlRZFUhx4FKfb/gjKpY5Ju9/zYePR4Row7ss2WwJHAk=";

// Merges every item of one answer into two registered products of one group: one by SKU with no
// name yet, one by numeric id with the name its registrant gave.
void MergeAnswer(const boost::property_tree::ptree& resources, bool signatureRequired) {
    std::map<ProductKey, ProductDescription> products;
    products.emplace(ProductKey{"ABC-123", "soft"}, ProductDescription({"ABC-123", "soft"}, "", "0.0", ""));
    products.emplace(ProductKey{"42", "soft"}, ProductDescription({"42", "soft"}, "Registered", "1.0", ""));

    for (const auto& element : resources) {
        const std::string sku = element.second.get<std::string>("product_sku", "");
        const std::string id = element.second.get<std::string>("product_id", "");
        if (sku.empty() && id.empty()) continue;
        auto it = products.find(ProductKey{id, "soft"});
        if (it == products.end()) it = products.find(ProductKey{sku, "soft"});
        if (it == products.end()) continue;
        ProductDescription& description = it->second;
        const std::string before = MergedFields(description);
        const bool accepted = description.AddResourceServerInfo(element.second);
        Velmora::UpdateManager::ReleaseSelection::Machine machine;
        machine.productSku = it->first.id;
        machine.installedVersion = std::string("1.0");
        machine.recordedVersion = std::string("1.5");
        machine.cohort = 0x0123456789abcdefull;
        machine.now = 1801353600;
        const auto decision =
            Velmora::UpdateManager::ReleaseSelection::Select(description.offer, machine, ReleaseSignature::Trusted());
        if (signatureRequired && (decision.Update() || decision.signedRelease)) {
            std::fprintf(stderr, "resources_answer: the release policy took an item without a valid signature\n");
            std::abort();
        }
        if (!accepted) {
            if (MergedFields(description) != before) {
                std::fprintf(stderr, "resources_answer: a refused item changed the description\n");
                std::abort();
            }
            continue;
        }
        if (signatureRequired) {
            std::fprintf(stderr, "resources_answer: an item without a valid signature was accepted\n");
            std::abort();
        }
        try {
            (void)Velmora::UpdateManager::ParseVersion(description.latestVersion);
        } catch (const boost::bad_lexical_cast&) {
            // Documented: the manager catches it around the installer's set-up.
        }
        (void)description.SupportsOS();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto& root = Velmora::Fuzz::PrepareEnvironment();
    // Release notes land in <root>/resources/temp, never in a real resources folder.
    boost::filesystem::create_directories(root / "resources");
    ProductDescription::SetResourcesFolderOverride((root / "resources").string() + "/");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    boost::property_tree::ptree answer;
    try {
        std::stringstream received(std::string(reinterpret_cast<const char*>(data), size));
        received.seekg(0);
        Velmora::UpdateManager::ReadJson(received, answer);
    } catch (...) {
        return 0;  // the client turns every reader failure into "invalid json"
    }

    const auto resources = answer.get_child_optional("resources");
    if (!resources) return 0;
    for (const char* keys : {"", kUnusableKey}) {
        ReleaseSignature::SetTrustedOverride(std::string(keys));
        MergeAnswer(*resources, *keys != '\0');
    }
    return 0;
}
