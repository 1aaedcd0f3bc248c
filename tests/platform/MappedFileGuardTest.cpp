// Reads of a mapped file that another program cuts short: under the guard, a page past the new end
// is a false answer, as often as it happens, whichever of its ranges it lies in; any other bus
// error, a fault elsewhere or a signal sent to the process, still ends it or goes to the handler
// that was there before, with that handler's own mask and flags.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "platform/FileAccess.h"
#include "platform/FileMapping.h"
#include "platform/MappedFileGuard.h"
#include "platform/SecureFile.h"
#include "support/TestEnvironment.h"

using Velmora::Platform::FileMapping;
using Velmora::Platform::MappedFileGuard;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WriteFile;
namespace Platform = Velmora::Platform;

namespace {

constexpr std::size_t kPage = 4096;

struct Sum {
    const char* data;
    std::size_t size;
    unsigned total = 0;
};

void Add(void* context) {
    auto* sum = static_cast<Sum*>(context);
    // Volatile: every byte is read even where the sum goes unused.
    const volatile char* data = sum->data;
    for (std::size_t i = 0; i < sum->size; i += 512) sum->total += static_cast<unsigned char>(data[i]);
}

// A file of `pages` pages of 'a', mapped whole, then cut to one page behind the mapping's back.
class CutFile {
public:
    explicit CutFile(std::size_t pages) {
        WriteFile(m_dir / "file", std::string(pages * kPage, 'a'));
        std::int64_t size = 0;
        m_file = Platform::OpenRegularFile((m_dir / "file").string(), size);
        m_mapping = FileMapping::ReadOnly(m_file, size);
        EXPECT_EQ(::truncate((m_dir / "file").c_str(), kPage), 0);
    }
    const char* Data() const { return m_mapping.Data(); }

private:
    TempDir m_dir;
    Platform::FileHandle m_file;
    FileMapping m_mapping;
};

bool GuardedSum(const char* begin, std::size_t size, const char* guardBegin, std::size_t guardSize) {
    Sum sum{begin, size};
    return MappedFileGuard::Run({{guardBegin, guardSize}}, Add, &sum);
}

// Killed by SIGBUS, or ended by the handler that was there before (a sanitizer's reports and exits).
bool EndedByTheBusError(int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

}  // namespace

TEST(MappedFileGuard, APagePastTheFilesNewEndIsAFalseAnswerEachTime) {
    const CutFile file(4);
    // The first page still has the file behind it.
    Sum first{file.Data(), kPage};
    EXPECT_TRUE(MappedFileGuard::Run({{file.Data(), kPage}}, Add, &first));
    EXPECT_EQ(first.total, 8u * 'a');
    // Again and again, from this thread and from another: each fault is caught on its own.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(GuardedSum(file.Data(), 4 * kPage, file.Data(), 4 * kPage)) << i;
    bool fromAnotherThread = true;
    std::thread([&] { fromAnotherThread = GuardedSum(file.Data() + kPage, kPage, file.Data(), 4 * kPage); }).join();
    EXPECT_FALSE(fromAnotherThread);
    // The page past the end in the second of two guarded ranges.
    Sum past{file.Data() + 3 * kPage, kPage};
    EXPECT_FALSE(MappedFileGuard::Run({{file.Data(), kPage}, {file.Data() + 3 * kPage, kPage}}, Add, &past));
    EXPECT_TRUE(GuardedSum(file.Data(), kPage, file.Data(), kPage));
}

TEST(MappedFileGuardDeathTest, AnyOtherBusErrorStillEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The guard is installed first, so that it is the handler the faults below meet.
    const CutFile file(4);
    EXPECT_TRUE(GuardedSum(file.Data(), kPage, file.Data(), kPage));
    struct Case {
        const char* what;
        std::size_t guardBegin, guardSize;  // in pages; size 0: no guard
    };
    const Case cases[] = {
        {"no guard", 0, 0},
        {"a guard of other pages", 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto touchPastTheEnd = [&] {
            const char* past = file.Data() + 3 * kPage;
            if (c.guardSize == 0) {
                Sum sum{past, kPage};
                Add(&sum);
            } else {
                GuardedSum(past, kPage, file.Data() + c.guardBegin * kPage, c.guardSize * kPage);
            }
            std::_Exit(0);
        };
        EXPECT_EXIT(touchPastTheEnd(), EndedByTheBusError, "");
    }
    // Sent by a program rather than raised by a fault.
    const auto sent = [] {
        std::raise(SIGBUS);
        std::_Exit(0);
    };
    EXPECT_EXIT(sent(), EndedByTheBusError, "") << "a bus error sent to the process";
}

namespace {

// Ends the process with 40 + 1 when SIGUSR1 is blocked + 2 when SIGBUS is: what it was run with.
void EarlierHandler(int, siginfo_t*, void*) {
    sigset_t blocked;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    std::_Exit(40 + (sigismember(&blocked, SIGUSR1) ? 1 : 0) + (sigismember(&blocked, SIGBUS) ? 2 : 0));
}

}  // namespace

// A bus error the guard does not take goes to the handler that was there before, run as the
// system would have run it: with that handler's own mask, and SIGBUS blocked unless its flags say
// SA_NODEFER (not with the guard's mask and flags).
TEST(MappedFileGuardDeathTest, AnotherBusErrorReachesTheEarlierHandlerWithItsOwnMaskAndFlags) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        int flags;
        int exitCode;
    };
    const Case cases[] = {
        {"its mask, SIGBUS blocked while it runs", SA_SIGINFO, 43},
        {"its mask, SA_NODEFER", SA_SIGINFO | SA_NODEFER, 41},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto faultPastTheEnd = [&] {
            struct sigaction earlier = {};
            earlier.sa_sigaction = EarlierHandler;
            earlier.sa_flags = c.flags;
            sigemptyset(&earlier.sa_mask);
            sigaddset(&earlier.sa_mask, SIGUSR1);
            ::sigaction(SIGBUS, &earlier, nullptr);
            // The guard comes after it (this child process starts without one), as the program
            // installs it over what a sanitizer or the system set up.
            const CutFile file(4);
            EXPECT_TRUE(GuardedSum(file.Data(), kPage, file.Data(), kPage));
            Sum sum{file.Data() + 3 * kPage, kPage};
            Add(&sum);
            std::_Exit(0);
        };
        EXPECT_EXIT(faultPastTheEnd(), ::testing::ExitedWithCode(c.exitCode), "");
    }
}
