/*
 * Builds the run's private folder tree and gives tests temporary folders, log capture, file
 * access, polling and predictable payloads. TempDir objects put their folders under the RunRoot
 * tree, which the whole process shares. A LogCapture is the log's sink for its lifetime: lines
 * come in through WriteLine while the test reads copies, with one mutex between the two.
 */
#include "support/TestEnvironment.h"

#include <Poco/Base64Encoder.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/Log.h"

namespace Velmora::TestSupport {
namespace {

boost::filesystem::path MakeRunRoot() {
    const char* base = std::getenv("UPDATER_TEST_TMP");
    // An unset or empty UPDATER_TEST_TMP falls back to the system's temporary folder. unique_path
    // turns each % into a random hex digit, which keeps concurrent runs apart.
    boost::filesystem::path root = (base != nullptr && *base ? boost::filesystem::path(base)
                                                             : boost::filesystem::temp_directory_path()) /
                                   boost::filesystem::unique_path("updater-test-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(root / "home");
    boost::filesystem::create_directories(root / "tmp");
    return root;
}

}  // namespace

const boost::filesystem::path& RunRoot() {
    // Built once, on the first call. The shared main makes that call before it points TMPDIR into
    // this very tree.
    static const boost::filesystem::path root = MakeRunRoot();
    return root;
}

TempDir::TempDir() : m_path(RunRoot() / boost::filesystem::unique_path("dir-%%%%-%%%%-%%%%")) {
    boost::filesystem::create_directories(m_path);
}

TempDir::~TempDir() {
    boost::system::error_code ec;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (boost::filesystem::recursive_directory_iterator it(m_path, ec), end; !ec && it != end; it.increment(ec)) {
        // The owner bits must be added before increment() steps into a folder, since listing it
        // needs them.
        boost::filesystem::permissions(it->path(), boost::filesystem::owner_all | boost::filesystem::add_perms, ec);
    }
    boost::filesystem::remove_all(m_path, ec);
}

LogCapture::LogCapture(std::vector<std::string> debugChannels) : m_channels(std::move(debugChannels)) {
    CLog* log = CLog::GetInstance();
    for (const auto& channel : m_channels) log->SetThreshold(channel, LogDebug);
    log->SetSink(this);
}

LogCapture::~LogCapture() {
    CLog* log = CLog::GetInstance();
    log->SetSink(nullptr);
    // Channels go to LogWarning, whatever their threshold was before the capture.
    for (const auto& channel : m_channels) log->SetThreshold(channel, LogWarning);
}

void LogCapture::WriteLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(line);
}

std::vector<std::string> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
}

std::vector<std::string> LogCapture::Matching(const std::string& text) const {
    std::vector<std::string> result;
    // Lines() returns a copy, so the mutex is free during the search and logging can go on.
    for (const auto& line : Lines()) {
        if (line.find(text) != std::string::npos) result.push_back(line);
    }
    return result;
}

std::string LogCapture::All() const {
    std::string all;
    for (const auto& line : Lines()) all += line;
    return all;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}

void WriteFile(const boost::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) boost::filesystem::create_directories(path.parent_path());
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string ReadFile(const boost::filesystem::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string FileText(const boost::filesystem::path& path) {
    boost::system::error_code ec;
    return boost::filesystem::exists(path, ec) ? ReadFile(path) : std::string();
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs, int stepMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    // A last look after the deadline catches a condition that came true during the final sleep;
    // with a timeout of 0 it is the only look.
    return condition();
}

std::string Pattern(std::size_t size) {
    std::string text(size, '\0');
    // 7 and 26 share no factor, so all 26 letters appear before the pattern repeats: a, h, o, v, c
    // and so on.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
    return text;
}

std::string Base64(const std::string& bytes) {
    std::ostringstream text;
    Poco::Base64Encoder encoder(text);
    // Length 0 turns off the encoder's line breaks; close() below writes the last group with its
    // padding.
    encoder.rdbuf()->setLineLength(0);
    encoder << bytes;
    encoder.close();
    return text.str();
}

}  // namespace Velmora::TestSupport
