// Fuzz target: the scanner definition file. The input is written to a file and loaded by a
// scanner for "windows"; the exceptions the scanner documents as escaping (Velmora::CException
// for an unknown macro, boost::bad_lexical_cast for a malformed version) are the caller's to
// catch, so they end the input quietly. Anything else is a finding. Find is left out: it reads
// whatever paths the definition names (a definition naming a device would only hang the search).

#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "common/Exception.h"
#include "scanner/Scanner.h"

namespace {

boost::filesystem::path& DefinitionPath() {
    static boost::filesystem::path path;
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    DefinitionPath() = Velmora::Fuzz::PrepareEnvironment() / "definitions.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Velmora::Fuzz::WriteWholeFile(DefinitionPath(), data, size);
    Velmora::UpdateManager::Scanner scanner("windows");
    try {
        scanner.Load(DefinitionPath());
    } catch (const Velmora::CException&) {
        return 0;
    } catch (const boost::bad_lexical_cast&) {
        return 0;
    }
    // What the manager reads of a loaded scanner.
    for (const auto& product : scanner.Products()) {
        (void)scanner.HasFinderSet(product.key);
        (void)Velmora::UpdateManager::ExpandPlaceholders("<name>/<sku>/<type>/<version>", product);
    }
    return 0;
}
