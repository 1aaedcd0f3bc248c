#pragma once
// The process-wide log engine. Every site asks IsEnabled(channel, level) first and builds its
// message only when the answer is true, then calls Write. Thread-safe.
//
// Formatted lines go to standard error (one write per line) and to the log file
// $XDG_STATE_HOME/updater/updater.log (default ~/.local/state), opened on first use and rotated
// to updater.log.1 past a size cap. Every channel filters at "warning"; the environment setting
// UPDATER_LOG_LEVEL (a level name or number) sets the threshold of channels not yet seen.
// Control characters of a message are written escaped ("\n", "\x1b", ...), so every entry is one
// line plus its "\n[LOG] ## name = value" continuation lines and logged text cannot forge entries.

#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "common/ILogSink.h"
#include "common/LogBuffers.h"
#include "common/LogLevel.h"
#include "common/Singleton.h"

namespace Velmora {

class CLog : public CSingleton<CLog>, public CLogBuffers {
public:
    ~CLog() override;

    bool IsEnabled(const std::string& channel, LogLevel level);
    void Write(const char* channel, LogLevel level, const std::ostringstream& message);
    std::string FormatLine(const char* channel, LogLevel level, const std::ostringstream& message) const;

    // The line layout, for a given elapsed time and thread.
    static std::string FormatLineAt(std::int64_t elapsedMs, std::int64_t threadId, const char* channel,
                                    LogLevel level, const std::string& message);

    // Installs a receiver of every line (not owned; nullptr removes it).
    void SetSink(ILogSink* sink);
    // Sets one channel's threshold (support and tests; the system itself never changes one).
    void SetThreshold(const std::string& channel, LogLevel level);

    static constexpr std::uint64_t kLogFileCap = 4 * 1024 * 1024;

private:
    friend class CSingleton<CLog>;
    CLog();

    void WriteToFile(const std::string& line);

    std::atomic<ILogSink*> m_sink{nullptr};
    std::mutex m_thresholdsMutex;
    std::map<std::string, LogLevel> m_thresholds;
    LogLevel m_defaultThreshold = LogWarning;
    std::mutex m_fileMutex;
    std::ofstream m_file;
    std::string m_filePath;
    bool m_fileTried = false;
    std::int64_t m_startTicks = 0;
};

// Logging helpers: LOG_IF(channel, level, expr) builds the message only when enabled.
#define VELMORA_LOG(channel, level, streamed)                                                     \
    do {                                                                                          \
        ::Velmora::CLog* velmoraLog_ = ::Velmora::CLog::GetInstance();                            \
        if (velmoraLog_->IsEnabled(channel, level)) {                                             \
            std::ostringstream velmoraMsg_;                                                       \
            velmoraMsg_ << streamed;                                                              \
            velmoraLog_->Write(channel, level, velmoraMsg_);                                      \
        }                                                                                         \
    } while (false)

}  // namespace Velmora
