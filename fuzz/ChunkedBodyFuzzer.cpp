// Fuzz target: the chunked-body decoder. The input is fed twice, whole and in small pieces whose
// sizes come from its own bytes; both runs must agree. Besides sanitizer findings, the target
// aborts when a result breaks what the body reader relies on.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "net/ChunkedBodyDecoder.h"

namespace {

[[noreturn]] void Violated(const char* what) {
    std::fprintf(stderr, "chunked_body: %s\n", what);
    std::abort();
}

struct Outcome {
    std::string body;
    bool done = false;
    bool failed = false;
};

Outcome Decode(const char* in, std::size_t size, bool smallPieces) {
    using Velmora::UpdateManager::ChunkedBodyDecoder;
    ChunkedBodyDecoder decoder;
    Outcome outcome;
    std::size_t offset = 0;
    while (offset < size && !decoder.Done() && !decoder.Failed()) {
        const std::size_t piece =
            smallPieces ? std::min<std::size_t>(size - offset, 1 + static_cast<unsigned char>(in[offset]) % 13)
                        : size - offset;
        const char* data = nullptr;
        std::size_t dataSize = 0;
        const std::size_t used = decoder.Feed(in + offset, piece, data, dataSize);
        if (used == 0 || used > piece) Violated("consumed nothing or more than given");
        if (dataSize > used || (dataSize > 0 && (data < in + offset || data + dataSize > in + offset + used))) {
            Violated("body bytes outside the consumed input");
        }
        outcome.body.append(data, dataSize);
        offset += used;
    }
    outcome.done = decoder.Done();
    outcome.failed = decoder.Failed();
    if (outcome.done && outcome.failed) Violated("done and failed at once");
    if (outcome.body.size() > size) Violated("more body than input");
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Velmora::Fuzz::PrepareEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto* in = reinterpret_cast<const char*>(data);
    const Outcome whole = Decode(in, size, false);
    const Outcome pieces = Decode(in, size, true);
    if (whole.body != pieces.body || whole.done != pieces.done || whole.failed != pieces.failed) {
        Violated("the result depends on how the bytes arrive");
    }
    return 0;
}
