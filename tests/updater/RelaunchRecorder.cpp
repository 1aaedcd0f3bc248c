// The "product" that end-to-end tests let the updater start again. It records what it was given:
// every argument including argv[0] (each followed by a NUL byte) into $UPDATER_TEST_RECORD, and
// the descriptors it holds open into $UPDATER_TEST_RECORD.fds (one number per line), and its
// blocked and ignored signal sets into $UPDATER_TEST_RECORD.signals.

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char* argv[]) {
    const char* record = std::getenv("UPDATER_TEST_RECORD");
    if (record == nullptr || *record == '\0') return 2;

    // Listed before this program opens anything itself.
    std::string descriptors;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return 3;
    const std::string own = std::to_string(::dirfd(folder));
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == own) continue;
        descriptors += name + '\n';
    }
    ::closedir(folder);
    std::ofstream(std::string(record) + ".fds") << descriptors;

    std::ifstream status("/proc/self/status");
    std::ofstream signals(std::string(record) + ".signals");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) signals << line << '\n';
    }

    std::ofstream out(record, std::ios::binary);
    for (int i = 0; i < argc; ++i) out.write(argv[i], static_cast<std::streamsize>(std::strlen(argv[i]) + 1));
    return out ? 0 : 4;
}
