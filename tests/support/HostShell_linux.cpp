/*
 * Runs commands through popen and collects their standard output; host paths need no translation
 * here.
 */
#include "support/HostShell.h"

#include <sys/wait.h>

#include <cstdio>

namespace Velmora::TestSupport {

std::string Shell(const std::string& command, int* status) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        if (status != nullptr) *status = -1;
        return output;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // Waits for the shell to end, so it comes after reading to end of file. A shell ended by a
    // signal has no exit code and gives -1.
    const int result = ::pclose(pipe);
    if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

std::string HostPath(const std::string& path) { return path; }

}  // namespace Velmora::TestSupport
