#pragma once
// File helpers of downloads and confirm files: size, MD5 checksum, the digests of an open file,
// and the removal of a downloaded file that never touches a folder. Thread-safe (no shared
// state); all do file I/O.

#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <string>

#include "platform/FileHandle.h"

namespace Velmora::UpdateManager {

// The file's size in bytes; 0 when it is missing or its size cannot be read.
std::int64_t GetFileSize(const boost::filesystem::path& path);

// MD5 of the file's content as 32 lower-case hexadecimal characters; empty when the file does
// not exist (or its existence cannot be checked). A file that cannot be read gives the MD5 of
// no data.
std::string ComputeFileChecksum(const boost::filesystem::path& path);

// The MD5 and/or SHA-256 (lower-case hexadecimal) of the first `size` bytes read from the open
// `file`, into whichever of `md5` and `sha256` is given, in one pass. False when the file cannot
// be read to `size`.
bool ComputeDescriptorDigests(const Platform::FileHandle& file, std::int64_t size, std::string* md5,
                              std::string* sha256);

// Removes the file at `path` when it is a regular file or a symbolic link (the link itself).
// A missing path counts as removed. A folder or any other kind of entry is left alone and
// reported as a failure, like a removal error; `error` (when given) then says why.
bool RemoveRegularFile(const boost::filesystem::path& path, std::string* error = nullptr);

}  // namespace Velmora::UpdateManager
