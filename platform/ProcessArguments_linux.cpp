#include "platform/ProcessArguments.h"

#include <fstream>
#include <iterator>

namespace Velmora::Platform {

std::vector<std::string> GetProcessArguments() {
    // Every argument, the program name first, ends with a NUL byte; an empty argument is a lone NUL.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    std::vector<std::string> arguments;
    std::string::size_type start = 0;
    bool programName = true;
    while (start < raw.size()) {
        std::string::size_type end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        if (programName) {
            programName = false;
        } else {
            arguments.emplace_back(raw, start, end - start);
        }
        start = end + 1;
    }
    return arguments;
}

}  // namespace Velmora::Platform
