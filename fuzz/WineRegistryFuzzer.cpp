// Fuzz target: the Wine registry file reader. Input: the key path on the first line, the value
// name on the second, then the content of a .reg file. The value found is turned into a native
// path as the registry version finder does.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "platform/Registry.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Velmora::Fuzz::PrepareEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t pos = 0;
    const std::string subKey = Velmora::Fuzz::TakeLine(input, pos);
    const std::string valueName = Velmora::Fuzz::TakeLine(input, pos);
    const std::string content = input.substr(pos);
    if (const auto value = Velmora::Platform::FindRegistryString(content, subKey, valueName)) {
        (void)Velmora::Platform::WinePathToNative(*value);
    }
    // The default value of the same key.
    (void)Velmora::Platform::FindRegistryString(content, subKey, "");
    return 0;
}
