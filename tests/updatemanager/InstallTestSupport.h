#pragma once
// Fixtures of the installation tests: installer scripts and hand-made ZIP archives (the archive
// writer can store any entry name and Unix mode, which archiving tools refuse to produce).

#include <boost/crc.hpp>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnvironment.h"

namespace Velmora::TestSupport {

// A shell-script "installer" saved without an execute bit, as a download arrives.
inline boost::filesystem::path WriteScript(const boost::filesystem::path& path, const std::string& body) {
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    boost::filesystem::permissions(path, boost::filesystem::owner_read | boost::filesystem::owner_write |
                                             boost::filesystem::group_read | boost::filesystem::others_read);
    return path;
}

// Polls until `done` holds or the time runs out.
template <typename Predicate>
bool WaitUntil(Predicate done, int timeoutMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct ZipEntry {
    std::string name;     // stored as given ("dir/" for a folder)
    std::string data;
    std::uint32_t mode;   // Unix st_mode, e.g. 0100755; 0 = made on a system without modes
};

// A ZIP archive of stored (uncompressed) entries.
inline std::string MakeZip(const std::vector<ZipEntry>& entries) {
    std::string out;
    std::string directory;
    auto put = [](std::string& s, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) s += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    for (const auto& entry : entries) {
        boost::crc_32_type crc;
        crc.process_bytes(entry.data.data(), entry.data.size());
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const std::uint32_t size = static_cast<std::uint32_t>(entry.data.size());
        const std::uint32_t nameLength = static_cast<std::uint32_t>(entry.name.size());

        put(out, 0x04034b50, 4);
        put(out, 20, 2);           // version needed
        put(out, 0, 2);            // flags
        put(out, 0, 2);            // stored
        put(out, 0, 2);            // time
        put(out, 0x21, 2);         // date 1980-01-01
        put(out, crc.checksum(), 4);
        put(out, size, 4);
        put(out, size, 4);
        put(out, nameLength, 2);
        put(out, 0, 2);            // extra length
        out += entry.name;
        out += entry.data;

        put(directory, 0x02014b50, 4);
        put(directory, entry.mode != 0 ? (3u << 8) | 30 : 20, 2);  // made by Unix (or MS-DOS)
        put(directory, 20, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0, 2);
        put(directory, 0x21, 2);
        put(directory, crc.checksum(), 4);
        put(directory, size, 4);
        put(directory, size, 4);
        put(directory, nameLength, 2);
        put(directory, 0, 2);      // extra
        put(directory, 0, 2);      // comment
        put(directory, 0, 2);      // disk
        put(directory, 0, 2);      // internal attributes
        const bool folder = !entry.name.empty() && entry.name.back() == '/';
        put(directory, (entry.mode << 16) | (folder ? 0x10 : 0), 4);
        put(directory, offset, 4);
        directory += entry.name;
    }
    const std::uint32_t directoryOffset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, static_cast<std::uint32_t>(entries.size()), 2);
    put(out, static_cast<std::uint32_t>(entries.size()), 2);
    put(out, static_cast<std::uint32_t>(directory.size()), 4);
    put(out, directoryOffset, 4);
    put(out, 0, 2);
    return out;
}

}  // namespace Velmora::TestSupport
