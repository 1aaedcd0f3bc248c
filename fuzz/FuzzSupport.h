#pragma once
// Set-up shared by the fuzz targets: a private folder tree for HOME, XDG_* and TMPDIR (so no
// target ever touches the real home), a quiet log, and small file helpers. Single-threaded,
// like libFuzzer's loop.

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Velmora::Fuzz {

// Creates the private tree under $TMPDIR (or /tmp) once, points HOME, XDG_CONFIG_HOME,
// XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME, XDG_DOWNLOAD_DIR, WINEPREFIX and TMPDIR into
// it, and raises every log channel's threshold to "assert" (FUZZ_LOG_LEVEL, a level name or
// number, keeps another threshold). Answers the tree's root; removed at normal exit.
const boost::filesystem::path& PrepareEnvironment();

// Replaces the file at `path` with `size` bytes of `data`; aborts when it cannot (a broken
// set-up, not a finding).
void WriteWholeFile(const boost::filesystem::path& path, const std::uint8_t* data, std::size_t size);

// The first line of `text` from `pos` (without its '\n'); `pos` moves past the line.
std::string TakeLine(const std::string& text, std::size_t& pos);

}  // namespace Velmora::Fuzz
