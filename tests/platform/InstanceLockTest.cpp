// The one-process-per-name lock on real files: a second holder is refused for as long as the
// first holds it (also after a bounded wait), programs the holder starts and a program it becomes
// never hold it, and a planted link, a foreign or open folder or a lock file that is no regular
// file of the user's makes no lock at all (nothing is created or changed through a link).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/InstanceLock.h"
#include "platform/Process.h"
#include "support/TestEnvironment.h"

using Velmora::Platform::InstanceLock;
using Velmora::TestSupport::FileText;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WaitFor;
using Velmora::TestSupport::WriteFile;
using Result = InstanceLock::Result;
using std::chrono::milliseconds;
namespace fs = boost::filesystem;

namespace {

const std::vector<std::string> kLevels = {"updater", "locks"};

unsigned Mode(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

}  // namespace

TEST(InstanceLock, OneHolderPerNameAndTheLockGoesWithItsHolder) {
    TempDir dir;
    const fs::path root = dir / "state";
    InstanceLock first;
    std::string reason;
    ASSERT_EQ(first.Acquire(root.string(), kLevels, "ABC.lock", milliseconds(0), &reason), Result::Acquired) << reason;
    EXPECT_EQ(Mode(root / "updater"), 0700u);
    EXPECT_EQ(Mode(root / "updater/locks"), 0700u);
    EXPECT_EQ(Mode(root / "updater/locks/ABC.lock"), 0600u);

    // Another holder, also after waiting a while; another name is free.
    InstanceLock second;
    EXPECT_EQ(second.Acquire(root.string(), kLevels, "ABC.lock", milliseconds(0)), Result::Busy);
    EXPECT_EQ(second.Acquire(root.string(), kLevels, "ABC.lock", milliseconds(300), &reason), Result::Busy);
    EXPECT_NE(reason.find("ABC.lock"), std::string::npos) << reason;
    InstanceLock other;
    EXPECT_EQ(other.Acquire(root.string(), kLevels, "XYZ.lock", milliseconds(0)), Result::Acquired);

    // A waiter gets it once the holder lets go.
    std::thread release([&] {
        std::this_thread::sleep_for(milliseconds(200));
        first.Release();
    });
    EXPECT_EQ(second.Acquire(root.string(), kLevels, "ABC.lock", milliseconds(30000)), Result::Acquired);
    release.join();
    EXPECT_FALSE(first.Held());
    EXPECT_TRUE(second.Held());
    second.Release();
    // The lock file stays: removing it while another process waits on it would make two locks.
    EXPECT_TRUE(fs::exists(root / "updater/locks/ABC.lock"));
}

TEST(InstanceLock, NeitherAChildNorTheProgramTheHolderBecomesHoldsTheLock) {
    TempDir dir;
    const fs::path root = dir / "state";
    const fs::path started = dir / "started";
    const fs::path release = dir / "release";
    const std::string waitForRelease =
        "touch '" + started.string() + "'; while [ ! -e '" + release.string() + "' ]; do sleep 0.05; done";

    // A child started by the holder, still running after the holder let go.
    {
        InstanceLock holder;
        ASSERT_EQ(holder.Acquire(root.string(), kLevels, "ABC.lock", milliseconds(0)), Result::Acquired);
        std::thread child([&] {
            int exitCode = -1;
            Velmora::Platform::RunProcessAndWait("/bin/sh", {"-c", waitForRelease}, exitCode);
        });
        ASSERT_TRUE(WaitFor([&] { return fs::exists(started); }, 10000));
        holder.Release();
        InstanceLock next;
        EXPECT_EQ(next.Acquire(root.string(), kLevels, "ABC.lock", milliseconds(0)), Result::Acquired)
            << "the child kept the lock";
        WriteFile(release, "");
        child.join();
    }
    fs::remove(started);
    fs::remove(release);

    // A process that takes the lock and then becomes another program (as the updater becomes
    // the product): the program does not hold it.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        InstanceLock holder;
        if (holder.Acquire(root.string(), kLevels, "ABC.lock", milliseconds(0)) != Result::Acquired) ::_exit(3);
        ::execl("/bin/sh", "sh", "-c", waitForRelease.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_TRUE(WaitFor([&] { return fs::exists(started); }, 10000));
    InstanceLock next;
    EXPECT_EQ(next.Acquire(root.string(), kLevels, "ABC.lock", milliseconds(0)), Result::Acquired)
        << "the program the holder became kept the lock";
    WriteFile(release, "");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(InstanceLock, NoLockThroughALinkOrInAFolderThatIsNotTheUsersOwn) {
    const struct {
        const char* what;
        std::function<void(const fs::path& root, const fs::path& elsewhere)> plant;
        const char* reason;
    } cases[] = {
        {"the updater's folder is a link",
         [](const fs::path& root, const fs::path& elsewhere) { fs::create_directory_symlink(elsewhere, root / "updater"); },
         "is not a folder"},
        {"the locks folder is a link",
         [](const fs::path& root, const fs::path& elsewhere) {
             fs::create_directory(root / "updater");
             ::chmod((root / "updater").c_str(), 0700);
             fs::create_directory_symlink(elsewhere, root / "updater/locks");
         },
         "is not a folder"},
        {"the updater's folder may be written by others",
         [](const fs::path& root, const fs::path&) {
             fs::create_directory(root / "updater");
             ::chmod((root / "updater").c_str(), 0777);
         },
         "is not this user's private folder"},
        {"the lock file is a link",
         [](const fs::path& root, const fs::path& elsewhere) {
             fs::create_directories(root / "updater/locks");
             WriteFile(elsewhere / "ABC.lock", "the user's");
             fs::create_symlink(elsewhere / "ABC.lock", root / "updater/locks/ABC.lock");
         },
         "is a link"},
        {"the lock file is a FIFO",
         [](const fs::path& root, const fs::path&) {
             fs::create_directories(root / "updater/locks");
             ::mkfifo((root / "updater/locks/ABC.lock").c_str(), 0600);
         },
         "is not this user's regular file"},
        {"the lock file is a folder",
         [](const fs::path& root, const fs::path&) { fs::create_directories(root / "updater/locks/ABC.lock"); },
         "ABC.lock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path root = dir / "state";
        const fs::path elsewhere = dir / "elsewhere";
        fs::create_directories(root);
        fs::create_directories(elsewhere);
        c.plant(root, elsewhere);
        const std::string elsewhereBefore = FileText(elsewhere / "ABC.lock");
        InstanceLock lock;
        std::string reason;
        EXPECT_EQ(lock.Acquire(root.string(), kLevels, "ABC.lock", milliseconds(0), &reason), Result::Failed);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_FALSE(lock.Held());
        // Nothing was made or changed through the link.
        EXPECT_FALSE(fs::exists(elsewhere / "locks"));
        EXPECT_EQ(FileText(elsewhere / "ABC.lock"), elsewhereBefore);
    }
}
