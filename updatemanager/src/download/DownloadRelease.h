#pragma once
// What a download belongs to: the release as its product description states it. A partial file
// or an installer of another release is not resumed or installed for this one. A plain value.

#include <cstdint>
#include <string>

namespace Velmora::UpdateManager {

struct DownloadRelease {
    std::string version;
    std::int64_t size = 0;  // the release's size in bytes; 0 when not stated
    std::string checksum;   // MD5, hexadecimal; empty when not stated
    std::string sha256;     // hexadecimal; empty when not stated

    bool operator==(const DownloadRelease& other) const {
        return version == other.version && size == other.size && checksum == other.checksum && sha256 == other.sha256;
    }
    bool operator!=(const DownloadRelease& other) const { return !(*this == other); }
};

}  // namespace Velmora::UpdateManager
