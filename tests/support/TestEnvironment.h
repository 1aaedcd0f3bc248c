#pragma once
// Test helpers shared by every test program: a private HOME/XDG/TMPDIR for the whole run (set
// up by the shared main before any test), temporary folders, and a log-line collector.

#include <boost/filesystem.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "common/ILogSink.h"

namespace Velmora::TestSupport {

// Root of the run's private folders (HOME is <root>/home).
const boost::filesystem::path& RunRoot();

// A fresh folder under the run root, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const boost::filesystem::path& Path() const { return m_path; }
    std::string Str() const { return m_path.string(); }
    boost::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    boost::filesystem::path m_path;
};

// Collects every log line while alive; raises the given channels to "debug" when asked.
class LogCapture : public ILogSink {
public:
    explicit LogCapture(std::vector<std::string> debugChannels = {});
    ~LogCapture() override;
    void WriteLine(const std::string& line) override;

    std::vector<std::string> Lines() const;
    // Lines whose message part contains `text`.
    std::vector<std::string> Matching(const std::string& text) const;
    bool Contains(const std::string& text) const { return !Matching(text).empty(); }
    std::string All() const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::vector<std::string> m_channels;
};

void WriteFile(const boost::filesystem::path& path, const std::string& content);
std::string ReadFile(const boost::filesystem::path& path);
// `size` bytes of a repeating letter pattern (where a byte lands is easy to see in a failure).
std::string Pattern(std::size_t size);

}  // namespace Velmora::TestSupport
