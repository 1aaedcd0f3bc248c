// The "product" that end-to-end tests let the updater start again. It records what it was given:
// every argument including argv[0] (each followed by a NUL byte) into $UPDATER_TEST_RECORD, and
// the descriptors it holds open into $UPDATER_TEST_RECORD.fds (one number per line), and its
// blocked and ignored signal sets into $UPDATER_TEST_RECORD.signals.
//
// When $UPDATER_TEST_PRODUCT names a file, that file says which version of the product is
// installed and how it behaves ("<version> <behaviour>", as the test's installers write it):
// each start appends "start <version> <pid>" to $UPDATER_TEST_RECORD.starts, and then the product
//   exit N       exits with N;
//   abort        aborts (a crash at start);
//   term         is ended by SIGTERM (as if the user stopped it);
//   hold N       runs until the file <that file>.release exists, appends "end <version> <pid>",
//                and exits with N.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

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

    {
        std::ofstream out(record, std::ios::binary);
        for (int i = 0; i < argc; ++i) out.write(argv[i], static_cast<std::streamsize>(std::strlen(argv[i]) + 1));
        if (!out) return 4;
    }

    const char* product = std::getenv("UPDATER_TEST_PRODUCT");
    std::ifstream installed(product != nullptr ? product : "");
    std::string version;
    std::string behaviour;
    if (!(installed >> version >> behaviour)) return 0;
    const std::string starts = std::string(record) + ".starts";
    std::ofstream(starts, std::ios::app) << "start " << version << " " << ::getpid() << "\n";
    if (behaviour == "abort") std::abort();
    if (behaviour == "term") ::raise(SIGTERM);
    int exitStatus = 0;
    installed >> exitStatus;
    if (behaviour == "hold") {
        const std::string release = std::string(product) + ".release";
        while (::access(release.c_str(), F_OK) != 0) ::usleep(20000);
        std::ofstream(starts, std::ios::app) << "end " << version << " " << ::getpid() << "\n";
    }
    return exitStatus;
}
