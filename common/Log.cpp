/*
 * Filters, formats and delivers log entries. A caller asks IsEnabled, then Write turns the message
 * into one finished line and passes it to standard error, the log file and the sink, if one is
 * set. The thresholds and the file each have their own mutex, while the sink is an atomic pointer.
 * The log file is opened by the first entry written. The inherited flusher thread runs from the
 * constructor to the destructor and serves the ring buffers, not these entries.
 */
#include "common/Log.h"

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <iomanip>
#include <iostream>

#include "common/LifecycleOutput.h"
#include "common/TerminalText.h"
#include "platform/KnownFolders.h"
#include "platform/PrivateFile.h"
#include "platform/ProcessInfo.h"

namespace Velmora {
namespace {

// Wall-clock time in units of 100 ns, so 10000 of them make a millisecond.
std::int64_t NowTicks() {
    using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

LogLevel ThresholdFromEnvironment() {
    const char* value = std::getenv("UPDATER_LOG_LEVEL");
    if (value == nullptr || *value == '\0') return LogWarning;
    const std::string text(value);
    // Accepts the exact name or the number, so "error" and "4" choose the same level; anything
    // else, "Error" included, ends in the warning default.
    for (int level = LogDebug; level <= LogAssert; ++level) {
        if (text == LogLevelName(static_cast<LogLevel>(level)) || text == std::to_string(level))
            return static_cast<LogLevel>(level);
    }
    return LogWarning;
}

std::string LogFilePath() {
    const auto state = Platform::QueryKnownFolder(Platform::KnownFolder::State);
    return state ? *state + "/updater/updater.log" : std::string();
}

// The message as EscapeControls writes it, so that text from a server or the command line can
// neither start a line that looks like an entry of its own nor drive a terminal. The one exception
// is a newline right before "[LOG] ## ": the named-value continuation lines that messages carry by
// design. A continuation can never pass for a new entry, which starts with "[LOG] " and the
// elapsed time.
std::string EscapeMessage(const std::string& message) {
    static const std::string kContinuation = "\n[LOG] ## ";
    std::string out;
    out.reserve(message.size());
    std::size_t from = 0;
    for (;;) {
        // For "a\n[LOG] ## b" the marker is found at 1: "a" is escaped, a real newline is added,
        // and the search goes on at 2 with the rest.
        const std::size_t at = message.find(kContinuation, from);
        const std::size_t count = at == std::string::npos ? std::string::npos : at - from;
        out += EscapeControls(std::string_view(message).substr(from, count));
        if (at == std::string::npos) break;
        out += '\n';
        from = at + 1;
    }
    return out;
}

}  // namespace

// The table is indexed by the level's value, so its order must follow LogLevel.
const char* LogLevelName(LogLevel level) {
    static const char* const names[] = {"debug", "info", "notice", "warning", "error", "except", "assert"};
    if (level < LogDebug || level > LogAssert) return "?";
    return names[level];
}

CLog::CLog() : m_defaultThreshold(ThresholdFromEnvironment()) {
    if (std::ostream* out = LifecycleStream()) {
        out->clear();
        *out << "#### Log engine initialization." << '\n' << std::flush;
    }
    m_startTicks = NowTicks();
    StartThread();
}

CLog::~CLog() {
    // Stopped first, so the flusher's last output comes before the closing lines; the base
    // destructor's own StopThread then finds nothing running.
    StopThread();
    if (std::ostream* out = LifecycleStream()) *out << "#### Log engine destruction." << '\n' << std::flush;
    if (ILogSink* sink = m_sink.load()) sink->WriteLine("#### Log engine destruction.");
    std::lock_guard<std::mutex> lock(m_fileMutex);
    m_file.close();
}

bool CLog::IsEnabled(const std::string& channel, LogLevel level) {
    std::lock_guard<std::mutex> lock(m_thresholdsMutex);
    auto it = m_thresholds.find(channel);
    // The first question about a channel stores the default for it; SetThreshold overwrites the
    // stored value.
    if (it == m_thresholds.end()) it = m_thresholds.emplace(channel, m_defaultThreshold).first;
    return level >= it->second;
}

void CLog::SetThreshold(const std::string& channel, LogLevel level) {
    std::lock_guard<std::mutex> lock(m_thresholdsMutex);
    m_thresholds[channel] = level;
}

void CLog::SetSink(ILogSink* sink) {
    m_sink.store(sink);
}

std::string CLog::FormatLineAt(std::int64_t elapsedMs, std::int64_t threadId, const char* channel,
                               LogLevel level, const std::string& message) {
    // The widths are minimums: a longer channel name is written in full and shifts the columns
    // after it.
    std::ostringstream line;
    line << std::left << "[LOG] " << std::setw(6) << static_cast<std::int32_t>(elapsedMs) << " | "
         << std::setw(5) << threadId << " | " << std::setw(15) << channel << " | " << std::setw(6)
         << LogLevelName(level) << " | " << EscapeMessage(message) << '\n';
    return line.str();
}

std::string CLog::FormatLine(const char* channel, LogLevel level, const std::ostringstream& message) const {
    const std::int64_t elapsedMs = (NowTicks() - m_startTicks) / 10000;
    return FormatLineAt(elapsedMs, Platform::GetCurrentThreadId(), channel, level, message.str());
}

void CLog::Write(const char* channel, LogLevel level, const std::ostringstream& message) {
    const std::string line = FormatLine(channel, level, message);
    std::cerr.write(line.data(), static_cast<std::streamsize>(line.size()));
    WriteToFile(line);
    if (ILogSink* sink = m_sink.load()) sink->WriteLine(line);
}

void CLog::WriteToFile(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_fileMutex);
    if (!m_fileTried) {
        // Set before the attempt: when no folder or file can be had, later lines skip the file and
        // do not try again.
        m_fileTried = true;
        m_filePath = LogFilePath();
        if (!m_filePath.empty()) {
            // The state folder is the updater's own: never one reached through a link there.
            if (Platform::MakeOwnFolder(boost::filesystem::path(m_filePath).parent_path().string(), 1)) {
                m_file.open(m_filePath, std::ios::app | std::ios::binary);
            }
        }
    }
    if (!m_file.is_open()) return;
    m_file << line << std::flush;
    if (static_cast<std::uint64_t>(m_file.tellp()) > kLogFileCap) {
        // Keep one older file; the newest lines always go to updater.log.
        m_file.close();
        // A failed rename is ignored; the reopened file is then appended to, and the next line
        // tries to rotate again.
        boost::system::error_code ec;
        boost::filesystem::rename(m_filePath, m_filePath + ".1", ec);
        m_file.open(m_filePath, std::ios::app | std::ios::binary);
    }
}

}  // namespace Velmora
