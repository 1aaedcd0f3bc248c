#include "platform/ProcessInfo.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace Velmora::Platform {

std::string GetExecutablePath() {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::string GetModulePath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&GetModulePath), &info) == 0) {
        std::fprintf(stderr, "GetModuleHandle returned %d\n", 0);
        return GetExecutablePath();
    }
    // The loader names the main program by the (possibly relative) name it was started with;
    // only an absolute name of a shared object is taken as it is.
    if (info.dli_fname != nullptr && info.dli_fname[0] == '/') return std::string(info.dli_fname);
    return GetExecutablePath();
}

std::int64_t GetCurrentThreadId() {
    return static_cast<std::int64_t>(::syscall(SYS_gettid));
}

}  // namespace Velmora::Platform
