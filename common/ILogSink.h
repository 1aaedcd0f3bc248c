#pragma once
// Receiver of formatted log lines (for example a test that collects them). Called on the logging
// thread, possibly from several threads at once: implementations synchronise themselves.

#include <string>

namespace Velmora {

class ILogSink {
public:
    virtual ~ILogSink() = default;
    virtual void WriteLine(const std::string& line) = 0;
};

}  // namespace Velmora
