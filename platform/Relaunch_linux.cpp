#include "platform/Relaunch.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/ChildSignals.h"

#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

namespace Velmora::Platform {
namespace {

// Marks every descriptor above standard error close-on-exec. The updater opens files, sockets
// and the display connection without that flag; none of them belongs to the product. Marking
// (rather than closing) keeps them usable should the start fail.
void KeepDescriptorsFromProduct() {
#if defined(CLOSE_RANGE_CLOEXEC)
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    // Older kernels: walk the process's descriptor table.
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        const long maxFds = ::sysconf(_SC_OPEN_MAX);
        for (long fd = 3; fd < (maxFds > 0 ? maxFds : 1024); ++fd) {
            const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
            if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
        }
        return;
    }
    const int walker = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < 3 || fd == walker) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(folder);
}

}  // namespace

bool RelaunchProcess(const std::string& programPath, const std::vector<std::string>& arguments) {
    if (programPath.empty() || arguments.empty()) return false;

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    KeepDescriptorsFromProduct();
    std::fflush(nullptr);
    // Blocked signals and ignored dispositions survive the process image change.
    ResetSignalsBeforeExec();
    ::execv(programPath.c_str(), argv.data());
    return false;  // execv returns only when the start failed
}

}  // namespace Velmora::Platform
