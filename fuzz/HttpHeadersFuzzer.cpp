// Fuzz target: the two response headers the HTTP client reads, Content-Disposition (file name
// and extension) and a 416 answer's Content-Range (total length). The whole input is used as
// the value of each. Besides sanitizer findings, the target aborts when a result breaks what
// the client relies on.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "net/HttpHeaderParsing.h"

namespace {

[[noreturn]] void Violated(const char* what) {
    std::fprintf(stderr, "http_headers: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Velmora::Fuzz::PrepareEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Velmora::UpdateManager;
    const std::string value(reinterpret_cast<const char*>(data), size);

    const std::string name = FileNameFromDisposition(value);
    if (name.find_first_of("; ") != std::string::npos) Violated("file name holds a separator");
    if (!name.empty() && (name.front() == '"' || name.back() == '"')) Violated("file name keeps its quotes");
    const std::string extension = ExtensionFromDisposition(value);
    if (!extension.empty() && (extension[0] != '.' || extension.find('.', 1) != std::string::npos)) {
        Violated("extension is not the part from the last dot");
    }
    if (extension.size() > name.size()) Violated("extension longer than the name");

    std::uint64_t total = 0;
    const RangeTotal read = ReadContentRangeTotal(value, total);
    if ((read == RangeTotal::NoSlash) != (value.find('/') == std::string::npos)) Violated("slash misread");
    if (read == RangeTotal::Read && std::to_string(total).size() > size) Violated("total longer than its text");
    return 0;
}
