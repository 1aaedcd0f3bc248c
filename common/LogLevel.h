#pragma once
// Log levels of the log engine, with the names that log lines show.

#include <cstdint>

namespace Velmora {

enum LogLevel : std::int32_t {
    LogDebug = 0,
    LogInfo = 1,
    LogNotice = 2,
    LogWarning = 3,
    LogError = 4,
    LogExcept = 5,
    LogAssert = 6,
};

// "debug", "info", "notice", "warning", "error", "except", "assert"; "?" outside 0..6.
const char* LogLevelName(LogLevel level);

}  // namespace Velmora
