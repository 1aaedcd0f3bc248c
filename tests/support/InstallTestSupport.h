#pragma once
// Fixtures of the installation tests: installer scripts and hand-made ZIP archives (the archive
// writer can store any entry name and Unix mode, which archiving tools refuse to produce);
// shared by the update manager's tests and the fault matrix.

#include <boost/filesystem.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/TestEnvironment.h"

namespace Velmora::TestSupport {

// A shell-script "installer" saved without an execute bit, as a download arrives.
boost::filesystem::path WriteScript(const boost::filesystem::path& path, const std::string& body);
// A script body that records its own name and each argument on a line of `record`.
std::string RecordingScript(const boost::filesystem::path& record);

// Polls until `done` holds or the time runs out, at the quick pace of in-process work.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) { return WaitFor(done, timeoutMs, 10); }

struct ZipEntry {
    std::string name;     // stored as given ("dir/" for a folder)
    std::string data;
    std::uint32_t mode;   // Unix st_mode, e.g. 0100755; 0 = made on a system without modes
    bool deflate = false;
    std::int64_t statedSize = -1;  // the unpacked size the archive claims; -1: the true one
};

// A ZIP archive of stored or deflated entries (with the 64-bit end records past 65535 entries).
std::string MakeZip(const std::vector<ZipEntry>& entries);

}  // namespace Velmora::TestSupport
