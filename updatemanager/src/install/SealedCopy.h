#pragma once
// The checked release as the installation uses it: a sealed copy (Platform::SealedFile) made from
// the checked file's handle and hashed again on the way, so that what runs or is unpacked,
// and what is later kept as the base of delta updates, is exactly what was checked, whatever other
// programs do to the file in the Downloads folder meanwhile (a program that still holds it open
// for writing included). Runs on the install thread; blocks for one read
// of the file. Nothing throws.

#include <memory>
#include <string>

#include "download/VerifiedFile.h"
#include "platform/SealedFile.h"

namespace Velmora::UpdateManager {

enum class SealedCopyOutcome {
    Made,     // `copy` holds the sealed copy, with the checked file's size and digests
    Changed,  // the bytes read no longer hash to what was checked: nothing is made
    Failed,   // no copy could be made (memory, disk, a read error); `error` says why
};

// Copies `checked` (its SHA-256 is taken again where it has one, else its MD5) into a sealed
// file; a copy on disk goes into `folder`.
SealedCopyOutcome MakeSealedCopy(const VerifiedFile& checked, const std::string& folder,
                                 std::shared_ptr<const VerifiedFile>& copy, std::string& error,
                                 Platform::SealedFile::Place place = Platform::SealedFile::Place::Automatic);

}  // namespace Velmora::UpdateManager
