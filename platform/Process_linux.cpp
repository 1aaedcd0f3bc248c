#include "platform/Process.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace Velmora::Platform {
namespace {

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

}  // namespace

bool RunProcessAndWait(const std::string& program, const std::vector<std::string>& arguments, int& exitCode,
                       std::string* error) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // posix_spawn (not posix_spawnp): the path is taken as it stands, never looked up in PATH,
    // and a failed exec is reported here as the spawn's own error.
    pid_t pid = 0;
    const int spawnError = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawnError != 0) {
        SetError(error, "cannot start " + program + ": " + std::strerror(spawnError));
        return false;
    }

    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        SetError(error, std::string("cannot wait for ") + program + ": " + std::strerror(errno));
        return false;
    }
    if (WIFEXITED(status)) {
        exitCode = WEXITSTATUS(status);
        return true;
    }
    if (WIFSIGNALED(status)) {
        SetError(error, program + " was ended by signal " + std::to_string(WTERMSIG(status)));
    } else {
        SetError(error, program + " ended abnormally");
    }
    return false;
}

bool AddOwnerExecutePermission(const std::string& path, std::string* error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        SetError(error, path + ": " + std::strerror(errno));
        return false;
    }
    if ((info.st_mode & S_IXUSR) != 0) return true;
    if (::chmod(path.c_str(), (info.st_mode & 07777) | S_IXUSR) != 0) {
        SetError(error, path + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

}  // namespace Velmora::Platform
