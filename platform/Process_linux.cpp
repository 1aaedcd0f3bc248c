#include "platform/Process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/ChildSignals_linux.h"
#include "platform/Descriptor_linux.h"

extern char** environ;

namespace Velmora::Platform {
namespace {

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

// Starts `path` with `argv` and waits for it; errors name it `shown`. Only descriptors 0 to 2 reach the child: the
// updater's log file, server connections and display socket are none of its business.
bool SpawnAndWait(const std::string& path, const std::string& shown, std::vector<char*>& argv, int& exitCode,
                  std::string* error) {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // Nor do the signals this process ignores or blocks for itself.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    const int attributeError = SetChildSignalDefaults(attributes);

    // posix_spawn (not posix_spawnp): the path is taken as it stands, never looked up in PATH,
    // and a failed exec is reported here as the spawn's own error.
    pid_t pid = 0;
    int spawnError = attributeError;
    for (int attempt = 0; attributeError == 0 && attempt < 5; ++attempt) {
        spawnError = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
        // A file that was just written may still be open for writing in a child forked
        // meanwhile by another thread; that copy of the descriptor goes with the child's exec.
        if (spawnError != ETXTBSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawnError != 0) {
        SetError(error, "cannot start " + shown + ": " + std::strerror(spawnError));
        return false;
    }

    int status = 0;
    pid_t waited = 0;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        SetError(error, "cannot wait for " + shown + ": " + std::strerror(errno));
        return false;
    }
    if (WIFEXITED(status)) {
        exitCode = WEXITSTATUS(status);
        return true;
    }
    if (WIFSIGNALED(status)) {
        SetError(error, shown + " was ended by signal " + std::to_string(WTERMSIG(status)));
    } else {
        SetError(error, shown + " ended abnormally");
    }
    return false;
}

std::vector<char*> ArgumentVector(const std::string& first, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(first.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

bool RunProcessAndWait(const std::string& program, const std::vector<std::string>& arguments, int& exitCode,
                       std::string* error) {
    std::vector<char*> argv = ArgumentVector(program, arguments);
    return SpawnAndWait(program, program, argv, exitCode, error);
}

bool RunFileAndWait(const FileHandle& file, const std::string& firstArgument, const std::vector<std::string>& arguments,
                    int& exitCode, std::string* error) {
    const int fd = static_cast<int>(file.NativeHandle());
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        SetError(error, "cannot start " + firstArgument + ": not a regular file");
        return false;
    }
    // Downloads arrive without an execute bit. Set through the descriptor: never through a link.
    if ((info.st_mode & S_IXUSR) == 0 && ::fchmod(fd, (info.st_mode & 07777) | S_IXUSR) != 0) {
        SetError(error, "cannot make " + firstArgument + " executable: " + std::strerror(errno));
        return false;
    }
    // The parent's table, not the child's "self": the descriptor stays close-on-exec, and an
    // interpreter the kernel starts for a script opens the same file by this path while the
    // updater waits for it.
    const std::string program = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
    std::vector<char*> argv = ArgumentVector(firstArgument, arguments);
    return SpawnAndWait(program, firstArgument, argv, exitCode, error);
}

bool AddOwnerExecutePermission(const std::string& path, std::string* error) {
    // Through a descriptor opened without following a link: a link planted at the path never
    // lends its target the execute bit.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        SetError(error, path + ": " + std::strerror(errno));
        if (fd >= 0) ::close(fd);
        return false;
    }
    bool ok = true;
    if ((info.st_mode & S_IXUSR) == 0 && ::fchmod(fd, (info.st_mode & 07777) | S_IXUSR) != 0) {
        SetError(error, path + ": " + std::strerror(errno));
        ok = false;
    }
    ::close(fd);
    return ok;
}

}  // namespace Velmora::Platform
