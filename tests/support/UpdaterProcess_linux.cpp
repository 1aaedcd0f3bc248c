// The end-to-end tests' run of the real `updater` binary, on posix_spawn and waitpid.

#include "support/UpdaterProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestEnvironment.h"

// Starts a program as a child process with a changed environment and its output sent to files,
// then follows it until it ends. The constructor builds the variables and spawns; after that Wait
// collects the exit and stores m_status, which Running reaches through it. Once m_status is set
// the process id has been given back to the system, so Kill and the destructor check it before
// they send a signal.
extern char** environ;

namespace Velmora::TestSupport {

namespace fs = boost::filesystem;

UpdaterProcess::UpdaterProcess(const std::string& binary, const fs::path& home, const fs::path& outFile,
                               const fs::path& errFile, const fs::path& record,
                               const std::vector<std::string>& arguments,
                               const std::vector<std::pair<std::string, std::string>>& environment)
    : m_outFile(outFile), m_errFile(errFile) {
    std::vector<std::pair<std::string, std::string>> overrides = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_STATE_HOME", (home / ".local/state").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"UPDATER_LOG_LEVEL", "info"},
        {"UPDATER_TEST_RECORD", record.string()},
    };
    // An entry with a known name takes its place, so each name stays in the list once and the last
    // value given wins.
    for (const auto& entry : environment) {
        bool replaced = false;
        for (auto& o : overrides) {
            if (o.first == entry.first) {
                o.second = entry.second;
                replaced = true;
            }
        }
        if (!replaced) overrides.push_back(entry);
    }
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool overridden = false;
        // The "=" belongs to the compared prefix: overriding HOME drops "HOME=/x" but keeps
        // "HOMEPAGE=/x".
        for (const auto& o : overrides) overridden |= text.rfind(o.first + "=", 0) == 0;
        if (!overridden) env.push_back(text);
    }
    for (const auto& o : overrides) {
        // An empty value was already left out of the inherited copy and is not added here, which
        // removes the variable.
        if (!o.second.empty()) env.push_back(o.first + "=" + o.second);
    }

    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // The pointers refer into the strings of argv and env, so neither vector may change between
    // here and the spawn.
    std::vector<char*> argvPointers;
    for (auto& a : argv) argvPointers.push_back(a.data());
    argvPointers.push_back(nullptr);
    std::vector<char*> envPointers;
    for (auto& e : env) envPointers.push_back(e.data());
    envPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, m_outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, m_errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    m_start = std::chrono::steady_clock::now();
    // posix_spawn returns the error number itself and does not search PATH for `binary`.
    const int error =
        ::posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argvPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    // The id is unspecified after a failed spawn. With -1 the `m_pid > 0` checks also keep kill
    // from being called with -1, which would signal every process the user may signal.
    if (error != 0) m_pid = -1;
}

// The blocking waitpid after SIGKILL collects the child, so no zombie is left behind.
UpdaterProcess::~UpdaterProcess() {
    if (m_pid > 0 && !m_status) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

bool UpdaterProcess::Running() {
    // Wait also returns nothing when the start failed, hence the second condition.
    return !Wait(0).has_value() && m_pid > 0;
}

std::optional<int> UpdaterProcess::Wait(int timeoutMs) {
    // A child can be collected only once, so later calls answer from the stored status.
    if (m_status || m_pid <= 0) return m_status;
    WaitFor(
        [this] {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
            m_end = std::chrono::steady_clock::now();
            m_signalled = WIFSIGNALED(status);
            // Death by SIGKILL (9) gives 137; m_signalled tells it from a plain exit with 137.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        },
        timeoutMs, 20);
    return m_status;
}

void UpdaterProcess::Kill(int signal) {
    if (m_pid > 0 && !m_status) ::kill(m_pid, signal);
}

double UpdaterProcess::Seconds() const {
    // m_end is when Wait noticed the exit, so a late Wait gives a longer time.
    const auto end = m_status ? m_end : std::chrono::steady_clock::now();
    return std::chrono::duration<double>(end - m_start).count();
}

std::string UpdaterProcess::Out() const {
    return FileText(m_outFile);
}

std::string UpdaterProcess::Err() const {
    return FileText(m_errFile);
}

}  // namespace Velmora::TestSupport
