#pragma once
// One run of the real `updater` binary for the end-to-end and fault tests: HOME/XDG in a test
// folder, output into files, killed when its owner leaves it running (Linux); plus the small
// patch, window and serving helpers those tests share. An UpdaterProcess is used by one thread.

#include <sys/types.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/HostShell.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"

namespace Velmora::TestSupport {

// The patch that makes `to` out of `from`, written by the zstd command with `options`, its files
// in folder `work`; on failure "" with the command's output in `error`.
std::string MakeZstdPatch(const boost::filesystem::path& work, const std::string& from, const std::string& to,
                          const std::string& options, std::string& error);

// The window of the updater process `pid` once it is visible with the title `title` (UTF-8; ""
// when it never shows).
std::string WaitForWindow(pid_t pid, int timeoutMs = 30000, const std::string& title = "Auto Update");

// Answers GET requests for `body`, honouring "Range: bytes=N-" (206, or 416 past the end), for
// handlers that change some answers and serve the rest like a plain file.
TestServer::Response RangedAnswer(const std::string& body, const TestServer::Request& request);

class UpdaterProcess {
public:
    // Starts `binary` with `arguments`. HOME and the XDG folders point into `home`, the log level
    // is info and UPDATER_TEST_RECORD is `record`; `environment` adds or replaces variables (an
    // empty value removes one). Standard input is /dev/null.
    UpdaterProcess(const std::string& binary, const boost::filesystem::path& home,
                   const boost::filesystem::path& outFile, const boost::filesystem::path& errFile,
                   const boost::filesystem::path& record, const std::vector<std::string>& arguments,
                   const std::vector<std::pair<std::string, std::string>>& environment = {});
    ~UpdaterProcess();
    UpdaterProcess(const UpdaterProcess&) = delete;
    UpdaterProcess& operator=(const UpdaterProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    bool Running();
    // Exit status, 128 + signal when killed by one; nothing while it still runs after timeoutMs.
    std::optional<int> Wait(int timeoutMs);
    bool Signalled() const { return m_signalled; }
    void Kill(int signal);
    double Seconds() const;  // from the start to the exit (or to now)

    std::string Out() const;  // standard output so far
    std::string Err() const;  // standard error so far (the log)

private:
    boost::filesystem::path m_outFile;
    boost::filesystem::path m_errFile;
    pid_t m_pid = -1;
    std::optional<int> m_status;
    bool m_signalled = false;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_end;
};

}  // namespace Velmora::TestSupport
