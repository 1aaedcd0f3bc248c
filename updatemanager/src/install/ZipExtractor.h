#pragma once
// Unpacks a ZIP archive below a target folder: stored and deflated entries, folder structure
// kept, the rwx bits of entries made on Unix restored on what it makes (never set-user-id and the
// like; a folder that was there keeps its mode). Writes only below the target and never through a
// link planted there; in a folder made new for it, nothing that is there is replaced. Refuses
// entries whose names lead elsewhere, and stops before writing anything when the archive states
// more entries or more unpacked bytes than the limits allow. Reads the archive only through the given reader, so
// the bytes unpacked are those the caller checked. Free functions, no shared state; blocking
// file I/O on the caller's thread. Refusals are logged on "install".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/ConfinedFolder.h"

namespace Velmora::UpdateManager {

struct ZipLimits {
    std::uint64_t maxEntries = 100000;
    // Unpacked bytes may reach bytesPerArchiveByte × the archive's size + extraBytes.
    std::uint64_t bytesPerArchiveByte = 100;
    std::uint64_t extraBytes = 64ull << 20;
};

// Fills `size` bytes at `offset` of the archive; false when they cannot all be read.
using ZipReader = std::function<bool(std::uint64_t offset, char* buffer, std::size_t size)>;

// True when the bytes are a ZIP archive: a local file header at offset 0 and an end-of-central-
// directory record within the last 64 KiB + 22 bytes.
bool LooksLikeZip(const ZipReader& read, std::uint64_t archiveSize);

// True when the archive held at least one entry and every entry was unpacked. False when it is
// no ZIP archive, holds no entry, exceeds the limits (then nothing is written), the target
// cannot be opened or made, or any entry was refused (the others are unpacked; a refused file
// leaves nothing behind). Throws nothing but std::bad_alloc.
bool ExtractZip(const ZipReader& read, std::uint64_t archiveSize, const std::string& target,
                const ZipLimits& limits = ZipLimits());

// The same into a folder the caller opened (ConfinedFolder::MakeNew for one of its own), which
// decides whether entries that are there are replaced. What it made stays with it (RemoveMade).
bool ExtractZip(const ZipReader& read, std::uint64_t archiveSize, Platform::ConfinedFolder& folder,
                const ZipLimits& limits = ZipLimits());

// The same for an archive held in memory.
bool ExtractZip(const char* data, std::size_t size, const std::string& target, const ZipLimits& limits = ZipLimits());

}  // namespace Velmora::UpdateManager
