/*
 * Copies a checked file block by block into a new sealed file while hashing what it reads, and
 * hands the copy out only when the digest equals the checked one. Sealing comes last, after the
 * comparison, so bytes that fail it are never sealed.
 */
#include "install/SealedCopy.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "download/Digest.h"

namespace Velmora::UpdateManager {

// On Changed, `error` is not set: only Failed comes with a reason. `copy` is non-null exactly when
// the result is Made.
SealedCopyOutcome MakeSealedCopy(const VerifiedFile& checked, const std::string& folder,
                                 std::shared_ptr<const VerifiedFile>& copy, std::string& error,
                                 Platform::SealedFile::Place place) {
    copy.reset();
    const bool bySha256 = !checked.Sha256().empty();
    if (!bySha256 && checked.Md5().empty()) {
        error = "the checked file has no digest to copy it by";
        return SealedCopyOutcome::Failed;
    }
    Platform::SealedFile sealed;
    if (!sealed.Create(static_cast<std::uint64_t>(checked.Size()), folder, place, &error)) {
        return SealedCopyOutcome::Failed;
    }
    std::unique_ptr<Digest> digest;
    try {
        digest = std::make_unique<Digest>(bySha256 ? Digest::Algorithm::Sha256 : Digest::Algorithm::Md5);
    } catch (const std::exception& failure) {
        error = failure.what();
        return SealedCopyOutcome::Failed;
    }
    // The digest is taken of the very bytes written into the copy, as they were read.
    constexpr std::size_t kBlock = 1 << 20;
    const std::unique_ptr<char[]> block(new char[kBlock]);
    // Advances by what was really read, so short reads are fine. A file of 2.5 MiB asks for 1 MiB,
    // 1 MiB and then 512 KiB. Bytes added beyond the checked size are not read.
    for (std::int64_t offset = 0; offset < checked.Size();) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, checked.Size() - offset));
        const std::int64_t n = checked.File().ReadAt(static_cast<std::uint64_t>(offset), block.get(), want);
        if (n <= 0) {
            // Cut short since it was checked: other bytes than the checked ones.
            if (n == 0) return SealedCopyOutcome::Changed;
            error = "cannot read the checked file";
            return SealedCopyOutcome::Failed;
        }
        digest->Update(block.get(), static_cast<std::size_t>(n));
        if (!sealed.Write(block.get(), static_cast<std::size_t>(n), &error)) return SealedCopyOutcome::Failed;
        offset += n;
    }
    // Compares with the same kind of digest that was computed above; mixing the two would make
    // every copy look changed.
    if (!Digest::SameHex(digest->FinishHex(), bySha256 ? checked.Sha256() : checked.Md5())) {
        return SealedCopyOutcome::Changed;
    }
    Platform::FileHandle sealedFile = sealed.Seal(&error);
    if (!sealedFile.IsOpen()) return SealedCopyOutcome::Failed;
    copy = std::make_shared<const VerifiedFile>(std::move(sealedFile), checked.Size(), checked.Md5(), checked.Sha256(),
                                                true);
    return SealedCopyOutcome::Made;
}

}  // namespace Velmora::UpdateManager
