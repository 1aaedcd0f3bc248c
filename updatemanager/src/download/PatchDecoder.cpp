#include "download/PatchDecoder.h"

// ZSTD_d_stableOutBuffer is among the library's experimental parameters; Debian's shared
// library takes it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/FileMapping.h"
#include "platform/MappedFileGuard.h"

namespace Velmora::UpdateManager {
namespace {

using End = PatchDecoder::Outcome::End;

// Patch bytes given to the decoder per call. Small, so that each call decodes little and the
// digests read the new bytes while they are still in the processor's cache.
constexpr std::size_t kPatchStep = 4096;
// Decoded bytes handed to the digests at a time (less at the end).
constexpr std::size_t kHandOver = 1 << 20;
// Pages kept mapped behind the work before they are let go (they stay in the page cache): the
// resident memory of a delta update stays about the same for any size of release.
constexpr std::int64_t kResultPagesKept = 8 << 20;
constexpr std::int64_t kBasePagesPeriod = 16 << 20;
// The largest window the publisher's long-distance matching uses (2 GiB); the whole result is
// the decoder's window here, so a large one costs no memory.
constexpr int kWindowLogMax = 31;

struct ContextDeleter {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

// What the patch did wrong (zstd's own text, or a frame that is not the release's).
struct BadPatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws zstd's text for an error code of decoding the patch.
void Check(std::size_t code) {
    if (ZSTD_isError(code) != 0) throw BadPatch(ZSTD_getErrorName(code));
}

// Throws zstd's text for an error code of setting the decoder up (no fault of the patch's).
void CheckSetUp(std::size_t code) {
    if (ZSTD_isError(code) != 0) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(code));
}

std::string MakesOther(unsigned long long made, std::int64_t releaseSize) {
    return "the patch makes " + std::to_string(made) + " bytes, the release has " + std::to_string(releaseSize);
}

// One call of the decoder. It reads matches from the base and writes the result through their
// mappings, and another program may cut either file short meanwhile: that fails the decoding
// instead of ending the process (the decoder's state is then thrown away with it).
std::size_t DecompressGuarded(ZSTD_DCtx* decoder, ZSTD_outBuffer& output, ZSTD_inBuffer& input,
                              const Platform::FileMapping& base, const Platform::FileMapping& result) {
    struct Call {
        ZSTD_DCtx* decoder;
        ZSTD_outBuffer* output;
        ZSTD_inBuffer* input;
        std::size_t answer;
    } call{decoder, &output, &input, 0};
    const bool whole = Platform::MappedFileGuard::Run(
        {{base.Data(), base.Size()}, {result.Data(), result.Size()}},
        [](void* context) {
            auto* c = static_cast<Call*>(context);
            c->answer = ZSTD_decompressStream(c->decoder, c->output, c->input);
        },
        &call);
    if (!whole) {
        throw std::system_error(EIO, std::generic_category(),
                                "the base or the result was cut short by another program while it was decoded");
    }
    return call.answer;
}

// The most the patch's frames decode to, from their headers and block headers alone (the patch
// mapped for the walk, which another program may cut short meanwhile).
unsigned long long DecodedBound(const Platform::FileHandle& patchFile, std::int64_t patchSize) {
    const Platform::FileMapping patch = Platform::FileMapping::ReadOnly(patchFile, patchSize);
    struct Call {
        const void* data;
        std::size_t size;
        unsigned long long bound;
    } call{patch.Data(), patch.Size(), ZSTD_CONTENTSIZE_ERROR};
    const bool whole = Platform::MappedFileGuard::Run(
        {{patch.Data(), patch.Size()}},
        [](void* context) {
            auto* c = static_cast<Call*>(context);
            c->bound = ZSTD_decompressBound(c->data, c->size);
        },
        &call);
    if (!whole) {
        throw std::system_error(EIO, std::generic_category(), "the patch was cut short by another program");
    }
    if (call.bound == ZSTD_CONTENTSIZE_ERROR) throw BadPatch("the patch is no whole zstd frame");
    return call.bound;
}

}  // namespace

PatchDecoder::PatchDecoder(const Platform::FileHandle& base, std::int64_t baseSize, const Platform::FileHandle& patch,
                           std::int64_t patchSize)
    : m_base(base), m_baseSize(baseSize), m_patch(patch), m_patchSize(patchSize) {}

// The mappings outlive the decoding: the digest threads read the result's until the hasher is
// finished.
struct PatchDecoder::Mappings {
    Platform::FileMapping base;
    Platform::FileMapping result;
};

PatchDecoder::Outcome PatchDecoder::DecodeInto(const Platform::FileHandle& result, std::int64_t resultSize,
                                               BlockHasher& hasher, const Progress& progress) const {
    Mappings mappings;
    Outcome outcome;
    try {
        outcome = Decode(mappings, result, resultSize, hasher, progress);
    } catch (const BadPatch& error) {
        outcome.end = End::BadPatch;
        outcome.error = error.what();
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    outcome.digests = hasher.Finish();
    return outcome;
}

PatchDecoder::Outcome PatchDecoder::Decode(Mappings& mappings, const Platform::FileHandle& resultFile,
                                           std::int64_t resultSize, BlockHasher& hasher,
                                           const Progress& progress) const {
    Outcome outcome;
    std::vector<char> input(kPatchStep);
    // The frame's own statement of its size, when it makes one, is checked before anything is
    // reserved or decoded.
    const std::int64_t head = m_patch.ReadAt(0, input.data(), std::min<std::size_t>(ZSTD_FRAMEHEADERSIZE_MAX, input.size()));
    if (head < 0) throw std::system_error(errno, std::generic_category(), "cannot read the patch");
    const unsigned long long stated = ZSTD_getFrameContentSize(input.data(), static_cast<std::size_t>(head));
    if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR &&
        stated != static_cast<unsigned long long>(resultSize)) {
        throw BadPatch(MakesOther(stated, resultSize));
    }

    // Nothing is reserved for more than the patch can make: its frame's blocks bound what it
    // decodes to (its stated size, when the header states one), read before anything is reserved.
    const unsigned long long bound = DecodedBound(m_patch, m_patchSize);
    if (bound < static_cast<unsigned long long>(resultSize)) {
        throw BadPatch("the patch makes at most " + std::to_string(bound) + " bytes, the release has " +
                       std::to_string(resultSize));
    }

    mappings.base = Platform::FileMapping::ReadOnly(m_base, m_baseSize);
    mappings.result = Platform::FileMapping::Writable(resultFile, resultSize);
    const Platform::FileMapping& base = mappings.base;
    const Platform::FileMapping& result = mappings.result;
    const std::unique_ptr<ZSTD_DCtx, ContextDeleter> decoder(ZSTD_createDCtx());
    if (!decoder) throw std::bad_alloc();
    CheckSetUp(ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_windowLogMax, kWindowLogMax));
    // The decoder writes into the mapping and reads its window back from there: it keeps no copy
    // of the result. The mapping is exactly the release's size, so a patch that would write more
    // stops with "Destination buffer is too small".
    CheckSetUp(ZSTD_DCtx_setParameter(decoder.get(), ZSTD_d_stableOutBuffer, 1));
    CheckSetUp(ZSTD_DCtx_refPrefix(decoder.get(), base.Data(), base.Size()));

    ZSTD_outBuffer output{result.WritableData(), result.Size(), 0};
    std::size_t handed = 0;
    std::int64_t released = 0;
    std::int64_t baseReleasedAt = 0;
    const auto handOver = [&](bool all) {
        while (output.pos - handed >= (all ? 1 : kHandOver)) {
            const std::size_t size = all ? output.pos - handed : kHandOver;
            hasher.SubmitRange(result.Data() + handed, size);
            handed += size;
        }
        const std::int64_t hashed = hasher.HashedBytes();
        if (hashed - released > kResultPagesKept) {
            result.Release(static_cast<std::size_t>(released), static_cast<std::size_t>(hashed - released));
            released = hashed;
        }
        if (static_cast<std::int64_t>(handed) - baseReleasedAt > kBasePagesPeriod) {
            // Where the next matches lie in the base is unknown: all of it goes, and what is needed
            // comes back from the page cache.
            base.Release(0, base.Size());
            baseReleasedAt = static_cast<std::int64_t>(handed);
        }
    };

    std::size_t remaining = 1;  // zstd's hint: 0 once the frame is complete
    for (std::int64_t read = 0; read < m_patchSize;) {
        if (remaining == 0) {
            throw BadPatch("the patch holds more than one frame");
        }
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kPatchStep, m_patchSize - read));
        const std::int64_t n = m_patch.ReadAt(static_cast<std::uint64_t>(read), input.data(), want);
        if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "cannot read the patch");
        read += n;
        ZSTD_inBuffer step{input.data(), static_cast<std::size_t>(n), 0};
        while (step.pos < step.size && remaining != 0) {
            const std::size_t before = step.pos + output.pos;
            remaining = DecompressGuarded(decoder.get(), output, step, base, result);
            Check(remaining);
            if (step.pos + output.pos == before) throw BadPatch("the decoder makes no progress");
        }
        if (remaining == 0 && step.pos < step.size) {
            throw BadPatch("the patch holds more than one frame");
        }
        handOver(false);
        outcome.written = static_cast<std::int64_t>(handed);
        if (!progress(outcome.written)) {
            outcome.end = End::Stopped;
            return outcome;
        }
    }
    if (remaining != 0) {
        throw BadPatch("the patch ends before its frame does");
    }
    if (output.pos != result.Size()) {
        throw BadPatch(MakesOther(output.pos, resultSize));
    }
    handOver(true);
    outcome.written = static_cast<std::int64_t>(handed);
    progress(outcome.written);
    outcome.end = End::Complete;
    return outcome;
}

}  // namespace Velmora::UpdateManager
