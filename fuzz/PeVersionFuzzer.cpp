// Fuzz target: the fixed file version reader for Windows program images, on an image held in
// memory. Every offset and size in the image is hostile; a finding is any out-of-bounds read.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "platform/FileVersion.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Velmora::Fuzz::PrepareEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)Velmora::Platform::ParseFixedFileVersion(data, size);
    return 0;
}
