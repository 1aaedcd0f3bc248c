/*
 * Builds the fixtures in memory or on disk: shell scripts are written straight to a file, while an
 * archive is returned as a byte string for the caller to save. The archive writer goes through its
 * entries once, appending headers and data to one buffer and the matching directory records to a
 * second. It then joins the two and closes the archive with end records that hold the directory's
 * position, size and entry count.
 */
#include "support/InstallTestSupport.h"

#include <zlib.h>

#include <boost/crc.hpp>

#include "support/TestEnvironment.h"

namespace Velmora::TestSupport {

namespace {

// Raw deflate of `data` (as ZIP entries hold it).
std::string Deflate(const std::string& data) {
    z_stream stream{};
    // Negative window bits make zlib leave out its own header and checksum; a ZIP entry keeps its
    // CRC in the headers instead.
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // The bound depends on the stream's settings, so it is asked for after the init. A buffer this
    // large lets a single Z_FINISH call write everything; total_out then gives the length to keep.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace

boost::filesystem::path WriteScript(const boost::filesystem::path& path, const std::string& body) {
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    // Without an add or remove flag, permissions() replaces the whole mode, so the file ends at
    // 0644 whatever the umask was.
    boost::filesystem::permissions(path, boost::filesystem::owner_read | boost::filesystem::owner_write |
                                             boost::filesystem::group_read | boost::filesystem::others_read);
    return path;
}

// The braces put all the output under one redirection, which replaces the record on each run. The
// quoted "$@" keeps an argument with spaces whole, and the brackets make an empty one visible: the
// arguments "a b" and "" give the lines [a b] and []. The record's path must not contain a single
// quote, as it stands inside a pair of them.
std::string RecordingScript(const boost::filesystem::path& record) {
    return "{ echo \"$0\"; for a in \"$@\"; do echo \"[$a]\"; done; } > '" + record.string() + "'";
}

std::string MakeZip(const std::vector<ZipEntry>& entries) {
    std::string out;
    std::string directory;
    // Appends the low `bytes` bytes of `value`, lowest first, as ZIP wants them: 0x04034b50 comes
    // out as 50 4B 03 04, "PK" and two marker bytes.
    auto put = [](std::string& s, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) s += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    for (const auto& entry : entries) {
        boost::crc_32_type crc;
        // The CRC covers the unpacked data, also when the entry is deflated.
        crc.process_bytes(entry.data.data(), entry.data.size());
        // Taken before the local header is appended, since the directory record must point at that
        // header's first byte.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::string stored = entry.deflate ? Deflate(entry.data) : entry.data;
        const std::uint32_t compressed = static_cast<std::uint32_t>(stored.size());
        // A stated size replaces only the unpacked size, in both headers; the CRC and the
        // compressed size still describe the real data. With 1000 bytes of data and a statedSize
        // of 5, the archive claims 5.
        const std::uint32_t size =
            static_cast<std::uint32_t>(entry.statedSize >= 0 ? static_cast<std::uint64_t>(entry.statedSize)
                                                             : entry.data.size());
        const std::uint32_t method = entry.deflate ? 8 : 0;
        const std::uint32_t nameLength = static_cast<std::uint32_t>(entry.name.size());

        put(out, 0x04034b50, 4);
        put(out, 20, 2);           // version needed
        put(out, 0, 2);            // flags
        put(out, method, 2);
        put(out, 0, 2);            // time
        put(out, 0x21, 2);         // date 1980-01-01
        put(out, crc.checksum(), 4);
        put(out, compressed, 4);
        put(out, size, 4);
        put(out, nameLength, 2);
        put(out, 0, 2);            // extra length
        out += entry.name;
        out += stored;

        put(directory, 0x02014b50, 4);
        // The high byte names the system, 3 for Unix, and tells readers that the upper half of the
        // external attributes holds a mode.
        put(directory, entry.mode != 0 ? (3u << 8) | 30 : 20, 2);  // made by Unix (or MS-DOS)
        put(directory, 20, 2);     // version needed
        put(directory, 0, 2);      // flags
        put(directory, method, 2);
        put(directory, 0, 2);      // time
        put(directory, 0x21, 2);   // date
        put(directory, crc.checksum(), 4);
        put(directory, compressed, 4);
        put(directory, size, 4);
        put(directory, nameLength, 2);
        put(directory, 0, 2);      // extra
        put(directory, 0, 2);      // comment
        put(directory, 0, 2);      // disk
        put(directory, 0, 2);      // internal attributes
        const bool folder = !entry.name.empty() && entry.name.back() == '/';
        // Mode 0100755 is 0x81ED and becomes 0x81ED0000; 0x10 is the MS-DOS directory flag.
        put(directory, (entry.mode << 16) | (folder ? 0x10 : 0), 4);
        put(directory, offset, 4);
        directory += entry.name;
    }
    const std::uint32_t directoryOffset = static_cast<std::uint32_t>(out.size());
    out += directory;
    const bool many = entries.size() > 0xFFFF;
    // The classic end record counts entries in 16 bits, so larger archives first get the 64-bit
    // end record and its locator. Their 64-bit fields are written as a low half and a zero high
    // half.
    if (many) {
        const std::uint32_t end64 = static_cast<std::uint32_t>(out.size());
        put(out, 0x06064b50, 4);
        // The record's size without its first 12 bytes (signature and this field): 56 - 12 = 44.
        put(out, 44, 4);
        put(out, 0, 4);
        put(out, 45, 2);
        put(out, 45, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, static_cast<std::uint32_t>(entries.size()), 4);
        put(out, 0, 4);
        put(out, static_cast<std::uint32_t>(entries.size()), 4);
        put(out, 0, 4);
        put(out, static_cast<std::uint32_t>(directory.size()), 4);
        put(out, 0, 4);
        put(out, directoryOffset, 4);
        put(out, 0, 4);
        // The locator leads readers from the end of the file back to the 64-bit record at end64.
        put(out, 0x07064b50, 4);
        put(out, 0, 4);
        put(out, end64, 4);
        put(out, 0, 4);
        put(out, 1, 4);
    }
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    // 0xFFFF sends readers to the 64-bit record: 70000 entries show as 0xFFFF here and as 70000
    // there. An empty list leaves just this 22-byte record, which is a valid empty archive.
    put(out, many ? 0xFFFF : static_cast<std::uint32_t>(entries.size()), 2);
    put(out, many ? 0xFFFF : static_cast<std::uint32_t>(entries.size()), 2);
    put(out, static_cast<std::uint32_t>(directory.size()), 4);
    put(out, directoryOffset, 4);
    put(out, 0, 2);
    return out;
}

}  // namespace Velmora::TestSupport
