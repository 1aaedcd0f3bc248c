/*
 * Unpacks a ZIP archive, read through a callback, into a confined folder, or tells whether some
 * bytes look like one. The work has two passes: the directory at the archive's end is found, read
 * into entries and held against the limits before anything is written; then the entries go one by
 * one through the name check and into folders or files. A failure in the first pass ends the call,
 * while an entry refused in the second is logged and the rest are still unpacked, so false can
 * come with files already in place.
 */
#include "install/ZipExtractor.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "common/Log.h"
#include "platform/ConfinedFolder.h"

namespace Velmora::UpdateManager {
namespace {

const char* const kChannel = "install";

// Each signature is the letters PK and two more bytes, as Little reads them: 50 4B 05 06 in the
// file gives 0x06054b50.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kEnd64Signature = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// Sizes of the fixed parts only; names, extra data and comments of variable length follow them.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// The comment's length is a 16-bit field, so the end record starts at most 22 + 65535 = 65557
// bytes before the end of the file.
constexpr std::size_t kMaxComment = 65535;
constexpr std::size_t kBlock = 64 * 1024;

// Builds the value from the last byte down, whatever the machine's own byte order: 50 4B 03 04
// gives 0x04034b50. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended.
// `bytes` may be at most 8, and the caller must have that many at `at`.
std::uint64_t Little(const char* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(at[i]);
    return value;
}

// offset + size lies within the archive (no overflow).
bool Within(std::uint64_t offset, std::uint64_t size, std::uint64_t total) {
    // The subtraction runs only once offset <= total holds, so it cannot wrap, while offset + size
    // could. Offset 90 and size 20 in a total of 100 compares 20 with 10 and fails.
    return offset <= total && size <= total - offset;
}

// One entry as the central directory states it. Sizes, method and CRC are taken from there; of the
// entry's local header only the signature and two lengths are used.
struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t size = 0;
    std::uint64_t localOffset = 0;
    std::uint32_t unixMode = 0;  // 0: made on a system without Unix modes
};

// The archive's own claims about its directory: FindDirectory holds offset and size against the
// file, but count gets its limit only in ReadWithinLimits.
struct Directory {
    std::uint64_t count = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// Bounds-checked view of the archive. It keeps a reference to the reader, not a copy, so the
// reader must outlive it.
class Archive {
public:
    Archive(const ZipReader& read, std::uint64_t size) : m_read(read), m_size(size) {}

    std::uint64_t Size() const { return m_size; }

    // False for a range outside the archive, without calling the reader; offsets taken from the
    // file can therefore be passed in as they are.
    bool Read(std::uint64_t offset, char* buffer, std::size_t size) const {
        if (!Within(offset, size, m_size)) return false;
        // An entry without name or extra data reads nothing (and may have no buffer at all).
        return size == 0 || m_read(offset, buffer, size);
    }

    // The end-of-directory record (the 64-bit one when the classic fields overflow).
    bool FindDirectory(Directory& directory, std::string& why) const {
        if (m_size < kEndSize) {
            why = "too short for a ZIP archive";
            return false;
        }
        const std::uint64_t tailSize = std::min<std::uint64_t>(m_size, kEndSize + kMaxComment);
        std::vector<char> tail(static_cast<std::size_t>(tailSize));
        if (!Read(m_size - tailSize, tail.data(), tail.size())) {
            why = "cannot be read";
            return false;
        }
        // Searches backwards from the last place where a whole end record fits, so the signature
        // nearest the end wins. The extra 1 is taken off by at-- before the first look: a tail of
        // 22 bytes starts with 1 and looks at index 0.
        std::size_t at = tail.size() - kEndSize + 1;
        bool found = false;
        while (at-- > 0) {
            if (Little(&tail[at], 4) == kEndSignature) {
                found = true;
                break;
            }
        }
        if (!found) {
            why = "no ZIP directory found";
            return false;
        }
        const char* end = &tail[at];
        directory.count = Little(end + 10, 2);
        directory.size = Little(end + 12, 4);
        directory.offset = Little(end + 16, 4);
        // Back from a position in the tail to one in the file: with 100000 bytes the tail starts
        // at 34443, and a record at 65535 in it lies at 99978.
        const std::uint64_t endOffset = m_size - tailSize + at;
        // All ones in a classic field means that the value stands in the 64-bit record. Its
        // locator is the 20 bytes right before the end record and holds the record's offset at
        // byte 8. If either cannot be read or has another signature, the classic values stay and
        // go on to the bounds check below.
        if ((directory.count == 0xFFFF || directory.size == 0xFFFFFFFF || directory.offset == 0xFFFFFFFF) &&
            endOffset >= 20) {
            char locator[20];
            char record[56];
            if (Read(endOffset - 20, locator, sizeof locator) && Little(locator, 4) == kEnd64LocatorSignature &&
                Read(Little(locator + 8, 8), record, sizeof record) && Little(record, 4) == kEnd64Signature) {
                directory.count = Little(record + 32, 8);
                directory.size = Little(record + 40, 8);
                directory.offset = Little(record + 48, 8);
            }
        }
        if (!Within(directory.offset, directory.size, m_size)) {
            why = "ZIP directory lies outside the file";
            return false;
        }
        return true;
    }

    // The directory's entries; false when it is damaged.
    bool ReadEntries(const Directory& directory, std::vector<Entry>& entries, std::string& why) const {
        std::uint64_t at = directory.offset;
        // Cannot overflow for a directory that FindDirectory accepted, since offset and size were
        // held against the archive's size there.
        const std::uint64_t end = directory.offset + directory.size;
        char header[kCentralSize];
        for (std::uint64_t i = 0; i < directory.count; ++i) {
            // The lengths of the entry before may have moved `at` past the end; Within then fails
            // on its first test. Records are bounded by the directory's end, not merely by the
            // file's.
            if (!Within(at, kCentralSize, end) || !Read(at, header, kCentralSize) ||
                Little(header, 4) != kCentralSignature) {
                why = "damaged ZIP directory";
                return false;
            }
            Entry entry;
            const std::uint64_t madeBy = Little(header + 4, 2);
            entry.flags = static_cast<std::uint16_t>(Little(header + 8, 2));
            entry.method = static_cast<std::uint16_t>(Little(header + 10, 2));
            entry.crc = static_cast<std::uint32_t>(Little(header + 16, 4));
            entry.compressedSize = Little(header + 20, 4);
            entry.size = Little(header + 24, 4);
            const std::size_t nameLength = static_cast<std::size_t>(Little(header + 28, 2));
            const std::size_t extraLength = static_cast<std::size_t>(Little(header + 30, 2));
            const std::size_t commentLength = static_cast<std::size_t>(Little(header + 32, 2));
            const std::uint32_t attributes = static_cast<std::uint32_t>(Little(header + 38, 4));
            entry.localOffset = Little(header + 42, 4);
            // The high byte of madeBy names the system, 3 being Unix; only then do the upper 16
            // bits of the attributes hold a mode. 0x81A40000 gives 0100644, a regular file with
            // permissions 0644.
            if ((madeBy >> 8) == 3) entry.unixMode = attributes >> 16;

            std::vector<char> variable(nameLength + extraLength);
            if (!Within(at + kCentralSize, variable.size(), end) ||
                !Read(at + kCentralSize, variable.data(), variable.size())) {
                why = "damaged ZIP directory";
                return false;
            }
            entry.name.assign(variable.data(), nameLength);
            ReadZip64Extra(variable.data() + nameLength, extraLength, entry);
            entries.push_back(std::move(entry));
            at += kCentralSize + nameLength + extraLength + commentLength;
        }
        return true;
    }

private:
    // The 64-bit sizes and offset, present for each classic field that is all ones.
    static void ReadZip64Extra(const char* extra, std::size_t length, Entry& entry) {
        // Extra data is a chain of blocks, each with a 2-byte id, a 2-byte size and that many
        // bytes. A block running past the end stops the walk, and the entry keeps its classic
        // values.
        std::size_t at = 0;
        while (at + 4 <= length) {
            const std::uint64_t id = Little(extra + at, 2);
            const std::size_t size = static_cast<std::size_t>(Little(extra + at + 2, 2));
            if (at + 4 + size > length) return;
            if (id == 0x0001) {
                const char* field = extra + at + 4;
                std::size_t left = size;
                // The order is fixed and a field that is not all ones takes no room in the block:
                // when only localOffset is all ones, the first 8 bytes are the offset.
                for (std::uint64_t* value : {&entry.size, &entry.compressedSize, &entry.localOffset}) {
                    if (*value != 0xFFFFFFFF) continue;
                    if (left < 8) return;
                    *value = Little(field, 8);
                    field += 8;
                    left -= 8;
                }
                return;
            }
            at += 4 + size;
        }
    }

    const ZipReader& m_read;
    std::uint64_t m_size;
};

// The entry's name as plain path parts; false (with the reason) for a name that could lead
// anywhere but below the target.
bool SplitName(const std::string& name, std::vector<std::string>& parts, bool& folder, std::string& why) {
    parts.clear();
    // A trailing slash is what marks a folder: "docs/img/" and "docs/img" give the same two parts,
    // but only the first sets `folder`.
    folder = !name.empty() && name.back() == '/';
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) {
        why = "not a relative name";
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, slash - start);
        start = slash + 1;
        // Doubled and trailing slashes yield empty parts, which are dropped: "a//b" becomes a and
        // b.
        if (part.empty()) continue;
        // Such a part refuses the whole name instead of being resolved, so "a/../b" fails too,
        // although it would end up below the target.
        if (part == "." || part == "..") {
            why = "leads outside the target";
            return false;
        }
        parts.push_back(part);
    }
    if (parts.empty()) {
        why = "not a relative name";
        return false;
    }
    // Other tools expand a leading "~" to a home folder; such a name is no release content.
    if (parts.front().front() == '~') {
        why = "names a home folder";
        return false;
    }
    return true;
}

// Writes file entries one after another, reusing two block buffers, a running CRC and a byte
// count. Write resets the last two for each entry, so one writer serves a whole archive, but only
// one entry at a time.
class EntryWriter {
public:
    EntryWriter(const Archive& archive, Platform::ConfinedFolder& folder) : m_archive(archive), m_folder(folder) {}

    // Everything that can be judged from the headers is tested before the file is created; size
    // and CRC are tested after the data. Commit comes last, so an entry that fails a test is never
    // committed.
    bool Write(const Entry& entry, const std::vector<std::string>& parts, std::string& why) {
        if ((entry.flags & 1) != 0) {
            why = "encrypted";
            return false;
        }
        // 0 is stored data and 8 is deflate.
        if (entry.method != 0 && entry.method != 8) {
            why = "unsupported compression method " + std::to_string(entry.method);
            return false;
        }
        char local[kLocalSize];
        if (!m_archive.Read(entry.localOffset, local, kLocalSize) || Little(local, 4) != kLocalSignature) {
            why = "damaged entry header";
            return false;
        }
        // Uses the lengths in the local header, as its extra data may differ in length from the
        // directory's. A header at 1000 with an 8-byte name and 28 bytes of extra data puts the
        // data at 1000 + 30 + 8 + 28 = 1066.
        const std::uint64_t dataStart = entry.localOffset + kLocalSize + Little(local + 26, 2) + Little(local + 28, 2);
        if (!Within(dataStart, entry.compressedSize, m_archive.Size())) {
            why = "data lies outside the file";
            return false;
        }
        auto file = m_folder.CreateFile(parts, &why);
        if (!file) return false;

        m_crc = crc32(0L, Z_NULL, 0);
        m_written = 0;
        const bool copied = entry.method == 0 ? Copy(entry, dataStart, *file, why) : Inflate(entry, dataStart, *file, why);
        if (!copied) return false;
        if (m_written != entry.size) {
            why = "shorter than stated";
            return false;
        }
        if (m_crc != entry.crc) {
            why = "CRC mismatch";
            return false;
        }
        // Only plain files and folders are made: a link or device entry becomes a file that
        // holds its data.
        const bool regular = (entry.unixMode & 0170000) == 0100000;
        // The mask drops set-user-ID and similar bits: 0100755 is committed as 0755. Entries that
        // are not regular files, or have no Unix mode, get 0644.
        return file->Commit(regular ? (entry.unixMode & 0777) : 0644, &why);
    }

private:
    bool Output(const char* data, std::size_t size, const Entry& entry, Platform::ConfinedFolder::NewFile& file,
                std::string& why) {
        // m_written never exceeds entry.size, so the difference cannot wrap. The test precedes the
        // write: with 100 bytes stated and 90 written, a block of 20 is refused whole.
        if (size > entry.size - m_written) {
            why = "longer than stated";
            return false;
        }
        m_crc = crc32(m_crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
        m_written += size;
        if (!file.Write(data, size)) {
            why = std::string("cannot write: ") + std::strerror(errno);
            return false;
        }
        return true;
    }

    // The compressed size decides how much is copied. If it differs from the stated size, Output
    // refuses the excess, or Write finds the shortfall afterwards.
    bool Copy(const Entry& entry, std::uint64_t at, Platform::ConfinedFolder::NewFile& file, std::string& why) {
        std::uint64_t left = entry.compressedSize;
        while (left > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
            if (!m_archive.Read(at, m_in.data(), n)) {
                why = "cannot be read";
                return false;
            }
            if (!Output(m_in.data(), n, entry, file, why)) return false;
            at += n;
            left -= n;
        }
        return true;
    }

    bool Inflate(const Entry& entry, std::uint64_t at, Platform::ConfinedFolder::NewFile& file, std::string& why) {
        z_stream stream{};
        // Negative window bits select raw deflate data: a ZIP entry carries no zlib header or
        // checksum, which is why the CRC is kept in Output.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) {
            why = "cannot start the decompressor";
            return false;
        }
        // Releases the decompressor's memory on each return below.
        std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
        std::uint64_t left = entry.compressedSize;
        int result = Z_OK;
        while (result != Z_STREAM_END) {
            if (stream.avail_in == 0) {
                if (left == 0) {
                    why = "compressed data ends early";
                    return false;
                }
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
                if (!m_archive.Read(at, m_in.data(), n)) {
                    why = "cannot be read";
                    return false;
                }
                stream.next_in = reinterpret_cast<Bytef*>(m_in.data());
                stream.avail_in = static_cast<uInt>(n);
                at += n;
                left -= n;
            }
            stream.next_out = reinterpret_cast<Bytef*>(m_out.data());
            stream.avail_out = static_cast<uInt>(m_out.size());
            result = inflate(&stream, Z_NO_FLUSH);
            // Z_BUF_ERROR only says that this call could make no progress, so it is not an error
            // by itself. A request for a preset dictionary is refused here with the real errors.
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
                why = "damaged compressed data";
                return false;
            }
            const std::size_t produced = m_out.size() - stream.avail_out;
            if (!Output(m_out.data(), produced, entry, file, why)) return false;
            // With input waiting and a whole block of free output, a call that yields nothing
            // would do the same again; without this stop the loop could go on forever.
            if (result == Z_BUF_ERROR && produced == 0 && stream.avail_in != 0) {
                why = "damaged compressed data";
                return false;
            }
        }
        return true;
    }

    const Archive& m_archive;
    Platform::ConfinedFolder& m_folder;
    std::vector<char> m_in = std::vector<char>(kBlock);
    std::vector<char> m_out = std::vector<char>(kBlock);
    uLong m_crc = 0;
    std::uint64_t m_written = 0;
};

void Refuse(const std::string& name, const std::string& why) {
    VELMORA_LOG(kChannel, LogError, "Refused archive entry " << name << ": " << why);
}

// For failures that end the whole extraction, where Refuse speaks of a single entry.
void Fail(const std::string& why) {
    VELMORA_LOG(kChannel, LogError, "Cannot unpack the archive: " << why);
}

// The archive's entries, once the archive reads and stays within the limits; false (logged)
// otherwise. The stated sizes decide before anything is written; the writer holds every entry to
// its stated size, so no entry can unpack to more.
bool ReadWithinLimits(const Archive& archive, const ZipLimits& limits, std::vector<Entry>& entries) {
    Directory directory;
    std::string why;
    if (!archive.FindDirectory(directory, why)) {
        Fail(why);
        return false;
    }
    if (directory.count == 0) {
        Fail("the archive holds no entry");
        return false;
    }
    // Tested before ReadEntries, so a huge stated count does not fill memory with entries.
    if (directory.count > limits.maxEntries) {
        Fail(std::to_string(directory.count) + " entries, more than " + std::to_string(limits.maxEntries));
        return false;
    }
    if (!archive.ReadEntries(directory, entries, why)) {
        Fail(why);
        return false;
    }
    const std::uint64_t archiveSize = archive.Size();
    // The allowance is the archive's size times bytesPerArchiveByte, plus extraBytes; an overflow
    // in either step becomes UINT64_MAX. A 1000-byte archive with a factor of 100 and 5000 extra
    // bytes may unpack to 105000. The max keeps the division valid for a factor of 0.
    const std::uint64_t ratioBytes = archiveSize > UINT64_MAX / std::max<std::uint64_t>(limits.bytesPerArchiveByte, 1)
                                         ? UINT64_MAX
                                         : archiveSize * limits.bytesPerArchiveByte;
    const std::uint64_t allowed = ratioBytes > UINT64_MAX - limits.extraBytes ? UINT64_MAX : ratioBytes + limits.extraBytes;
    std::uint64_t total = 0;
    for (const Entry& entry : entries) {
        // total never exceeds allowed, so neither this difference nor the sum below can wrap. With
        // 105000 allowed and 100000 used, an entry of 6000 fails because only 5000 are left.
        if (entry.size > allowed - total) {
            Fail("more than " + std::to_string(allowed) + " unpacked bytes");
            return false;
        }
        total += entry.size;
    }
    return true;
}

// Unpacks every entry into the folder; true when none was refused.
bool WriteEntries(const Archive& archive, const std::vector<Entry>& entries, Platform::ConfinedFolder& folder) {
    EntryWriter writer(archive, folder);
    // Folder modes wait until all entries are written: a folder made read-only at once could not
    // take the files that follow it.
    std::vector<std::pair<std::vector<std::string>, std::uint32_t>> folderModes;
    std::size_t refused = 0;
    std::vector<std::string> parts;
    std::string why;
    for (const Entry& entry : entries) {
        bool isFolder = false;
        why.clear();
        bool ok = SplitName(entry.name, parts, isFolder, why);
        if (ok && isFolder) {
            ok = folder.MakeFolder(parts, &why);
            // A folder that was there before keeps its mode: the archive's is for folders it made.
            if (ok && (entry.unixMode & 0170000) == 0040000 && folder.Made(parts)) {
                folderModes.emplace_back(parts, entry.unixMode & 0777);
            }
        } else if (ok) {
            ok = writer.Write(entry, parts, why);
        }
        // One refused entry does not stop the others, but it makes the result false.
        if (!ok) {
            Refuse(entry.name, why);
            ++refused;
        }
    }
    // Deepest first: a folder that loses its owner's rights keeps none from being reached.
    std::stable_sort(folderModes.begin(), folderModes.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    // A mode that cannot be set is only a warning and does not change the result.
    for (const auto& [path, mode] : folderModes) {
        if (!folder.SetMode(path, mode, &why)) {
            VELMORA_LOG(kChannel, LogWarning, "Cannot set permissions of " << why);
        }
    }
    return refused == 0;
}

}  // namespace

// Wants a local header right at offset 0, so a program with an archive appended is not taken for
// one, nor is an archive without entries, which begins with its end record. The entries are not
// read, so extraction can still fail after true. Nothing is logged.
bool LooksLikeZip(const ZipReader& read, std::uint64_t archiveSize) {
    const Archive archive(read, archiveSize);
    char local[4];
    Directory directory;
    std::string why;
    return archive.Read(0, local, sizeof local) && Little(local, 4) == kLocalSignature &&
           archive.FindDirectory(directory, why);
}

// For a folder the caller has already opened; both passes run as in the overload that takes a
// path.
bool ExtractZip(const ZipReader& read, std::uint64_t archiveSize, Platform::ConfinedFolder& folder,
                const ZipLimits& limits) {
    const Archive archive(read, archiveSize);
    std::vector<Entry> entries;
    return ReadWithinLimits(archive, limits, entries) && WriteEntries(archive, entries, folder);
}

bool ExtractZip(const ZipReader& read, std::uint64_t archiveSize, const std::string& target,
                const ZipLimits& limits) {
    const Archive archive(read, archiveSize);
    std::vector<Entry> entries;
    // The limits are checked before the target is made: an archive past them leaves nothing.
    if (!ReadWithinLimits(archive, limits, entries)) return false;
    std::string why;
    Platform::ConfinedFolder folder(target, &why);
    if (!folder.IsOpen()) {
        Fail(why);
        return false;
    }
    return WriteEntries(archive, entries, folder);
}

// The reader copies straight from the caller's buffer, which must stay valid until the call
// returns.
bool ExtractZip(const char* data, std::size_t size, const std::string& target, const ZipLimits& limits) {
    const ZipReader read = [data, size](std::uint64_t offset, char* buffer, std::size_t length) {
        // Subtracts instead of adding, so that a large offset cannot wrap around into the buffer.
        if (offset > size || length > size - offset) return false;
        std::memcpy(buffer, data + offset, length);
        return true;
    };
    return ExtractZip(read, size, target, limits);
}

}  // namespace Velmora::UpdateManager
