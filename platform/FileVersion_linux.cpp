/*
 * Opens the file at a path as a binary stream and hands it to the shared PE reader, which fetches
 * just the ranges it asks for.
 */
#include "platform/FileVersion.h"

#include <fstream>

#include "platform/FileVersion_all.h"

namespace Velmora::Platform {
namespace {

class FileSource : public PeByteSource {
public:
    explicit FileSource(const std::string& path) : m_file(path, std::ios::binary) {
        if (m_file) {
            m_file.seekg(0, std::ios::end);
            const auto end = m_file.tellg();
            // A failed tellg gives -1; taking the size as 0 makes reads of one byte or more fail.
            m_size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
        }
    }
    bool IsOpen() const { return static_cast<bool>(m_file); }
    bool Read(std::uint64_t offset, void* out, std::size_t count) override {
        if (offset > m_size || count > m_size - offset) return false;
        // A short read leaves the stream in a failed state, which would make later seeks fail too.
        m_file.clear();
        m_file.seekg(static_cast<std::streamoff>(offset));
        m_file.read(static_cast<char*>(out), static_cast<std::streamsize>(count));
        return m_file.gcount() == static_cast<std::streamsize>(count);
    }

private:
    std::ifstream m_file;
    std::uint64_t m_size = 0;
};

}  // namespace

std::optional<FixedFileVersion> ReadFixedFileVersion(const std::string& path) {
    FileSource source(path);
    if (!source.IsOpen()) return std::nullopt;
    return ParsePeFixedFileVersion(source);
}

}  // namespace Velmora::Platform
