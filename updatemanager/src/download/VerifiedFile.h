#pragma once
// A downloaded file whose bytes were checked against the release's size and checksums, held open
// so that what is installed is exactly what was checked, whatever happens to its name in the
// Downloads folder afterwards (or a sealed copy of those bytes, which nothing can change at all).
// Owns one read-only handle of the checked file or its copy, not inherited by children;
// immutable once made, shared between the downloader that checked it and the installer that runs
// it (any thread may read it; the file is closed when the last owner lets go).

#include <cstdint>
#include <string>

#include "platform/FileHandle.h"

namespace Velmora::UpdateManager {

class VerifiedFile {
public:
    // Takes `file` (read-only, the very file that was checked). sealed: the file is a sealed
    // copy of the checked bytes that no program can change.
    VerifiedFile(Platform::FileHandle file, std::int64_t size, std::string md5, std::string sha256, bool sealed = false)
        : m_file(std::move(file)),
          m_size(size),
          m_md5(std::move(md5)),
          m_sha256(std::move(sha256)),
          m_sealed(sealed) {}
    VerifiedFile(const VerifiedFile&) = delete;
    VerifiedFile& operator=(const VerifiedFile&) = delete;

    const Platform::FileHandle& File() const { return m_file; }
    std::int64_t Size() const { return m_size; }
    // Lower-case hexadecimal digests of the checked bytes (empty when not taken).
    const std::string& Md5() const { return m_md5; }
    const std::string& Sha256() const { return m_sha256; }
    bool Sealed() const { return m_sealed; }

private:
    Platform::FileHandle m_file;
    std::int64_t m_size;
    std::string m_md5;
    std::string m_sha256;
    bool m_sealed;
};

}  // namespace Velmora::UpdateManager
