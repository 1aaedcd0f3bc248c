/*
 * Builds the throwaway folder tree the fuzz targets run in and gives them small file and text
 * helpers. The tree's path sits in one function-local static that doubles as the "already
 * prepared" flag. Set-up failures print a reason and abort, which skips the exit handler, so a
 * tree made by then stays on disk.
 */
#include "FuzzSupport.h"

#include <boost/filesystem/operations.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace Velmora::Fuzz {
namespace {

boost::filesystem::path& Root() {
    static boost::filesystem::path root;
    return root;
}

void RemoveRoot() {
    // The error_code overload keeps a failed removal from throwing out of an exit handler.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(Root(), ignored);
}

[[noreturn]] void SetupFailed(const std::string& what) {
    std::fprintf(stderr, "fuzz set-up failed: %s\n", what.c_str());
    std::abort();
}

}  // namespace

const boost::filesystem::path& PrepareEnvironment() {
    namespace fs = boost::filesystem;
    if (!Root().empty()) return Root();

    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/velmora-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real folder name only after this
    // call.
    if (mkdtemp(pattern.data()) == nullptr) SetupFailed("mkdtemp " + pattern);
    Root() = pattern;
    // Registered after Root() built its static, so the removal runs before that path is destroyed.
    std::atexit(RemoveRoot);

    const fs::path home = Root() / "home";
    const struct {
        const char* name;
        fs::path path;
    } folders[] = {
        {"HOME", home},
        {"XDG_CONFIG_HOME", home / ".config"},
        {"XDG_DATA_HOME", home / ".local/share"},
        {"XDG_STATE_HOME", home / ".local/state"},
        {"XDG_CACHE_HOME", home / ".cache"},
        {"XDG_DOWNLOAD_DIR", home / "Downloads"},
        {"WINEPREFIX", home / ".wine"},
        {"TMPDIR", Root() / "tmp"},
    };
    for (const auto& folder : folders) {
        boost::system::error_code error;
        fs::create_directories(folder.path, error);
        if (error) SetupFailed("create " + folder.path.string());
        setenv(folder.name, folder.path.c_str(), 1);
    }

    // Every finding is an abort, not a log line; formatting thousands of error lines per second
    // would only slow the search. The threshold is read when a channel is first seen.
    const char* level = std::getenv("FUZZ_LOG_LEVEL");
    setenv("UPDATER_LOG_LEVEL", level != nullptr && *level != '\0' ? level : "assert", 1);
    return Root();
}

void WriteWholeFile(const boost::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes the buffer, so the check below also sees late write errors; a failed open
    // shows there too.
    out.close();
    if (!out) SetupFailed("write " + path.string());
}

std::string TakeLine(const std::string& text, std::size_t& pos) {
    if (pos >= text.size()) return std::string();
    const auto end = text.find('\n', pos);
    const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // With "ab\ncd", pos goes 0, 3, 5 and never passes the size, so a caller's substr(pos) stays
    // valid.
    pos = end == std::string::npos ? text.size() : end + 1;
    return line;
}

}  // namespace Velmora::Fuzz
