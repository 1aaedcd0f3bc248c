// The install thread and its single-producer single-consumer queues.

#include <gtest/gtest.h>

#include <thread>

#include "install/InstallThread.h"
#include "install/SpscQueue.h"
#include "support/InstallTestSupport.h"
#include "support/TestEnvironment.h"

using namespace Velmora::UpdateManager;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WaitUntil;
using Velmora::TestSupport::WriteScript;
namespace fs = boost::filesystem;

// A queue of 33 slots holds 32 values. Round 0 pushes 0 to 31 and pops 20 of them, leaving 12;
// each later round has room for exactly 20 more, so next - expected is 32 again at the check.
// After five rounds 112 values went in and 100 came out, and the last loop drains the remaining
// 12.
TEST(SpscQueue, HoldsThirtyTwoInOrderAndWrapsAround) {
    SpscQueue<int, 33> queue;
    EXPECT_EQ(queue.Capacity(), 32u);
    int value = -1;
    EXPECT_TRUE(queue.Empty());
    EXPECT_FALSE(queue.Pop(value));
    // A failed Pop must leave the caller's variable untouched; -1 is a value that is never pushed,
    // so a stray write would show.
    EXPECT_EQ(value, -1);
    int next = 0;
    int expected = 0;
    for (int round = 0; round < 5; ++round) {  // several laps around the ring
        while (queue.Push(next)) ++next;
        EXPECT_TRUE(queue.Full());
        EXPECT_EQ(next - expected, 32) << "round " << round;
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(queue.Pop(value));
            EXPECT_EQ(value, expected++);
        }
    }
    while (queue.Pop(value)) EXPECT_EQ(value, expected++);
    EXPECT_EQ(expected, next);
    EXPECT_TRUE(queue.Empty());
}

TEST(SpscQueue, IndexesSitOnCacheLinesOfTheirOwn) {
    // Two cache lines of 64 bytes come on top of the slots: with 8-byte pointers that is 128 +
    // 264, so at least 392 bytes.
    EXPECT_GE(sizeof(SpscQueue<Installer*, 33>), 2 * 64 + 33 * sizeof(Installer*));
    EXPECT_EQ(alignof(SpscQueue<Installer*, 33>), 64u);
}

TEST(SpscQueue, TwoThreadsPassEveryValueOnceInOrder) {
    SpscQueue<std::uint64_t, 33> queue;
    constexpr std::uint64_t kCount = 500000;
    // This thread does all the pushing and the test thread all the popping, the one pairing the
    // queue is made for. With 32 places for 500000 values both sides keep meeting a full or an
    // empty queue and yield until the other has moved on.
    std::thread producer([&] {
        for (std::uint64_t i = 1; i <= kCount; ++i) {
            while (!queue.Push(i)) std::this_thread::yield();
        }
    });
    std::uint64_t expected = 1;
    std::uint64_t value = 0;
    while (expected <= kCount) {
        if (queue.Pop(value)) {
            ASSERT_EQ(value, expected);
            ++expected;
        } else {
            std::this_thread::yield();
        }
    }
    producer.join();
    // Joined first, so no push can still be under way; a value left over here would have been
    // delivered twice.
    EXPECT_FALSE(queue.Pop(value));
}

class InstallThreadTest : public ::testing::Test {
protected:
    // The thread is a process-wide instance, so each test must end it or the next one would
    // inherit its queues. One test destroys it itself, and this call then follows on an instance
    // already gone.
    void TearDown() override { InstallThread::DestroyInstance(); }

    // The same program serves as installer and uninstaller, and the state alone picks what the
    // thread does with it. The confirm file is written only if missing because WriteConfirmFile
    // throws when its name is taken. A program that does not exist gets none.
    static Installer MakeRecord(const fs::path& program, std::int32_t state) {
        Installer installer;
        installer.installerPath = program;
        installer.uninstallerPath = program;
        installer.state = state;
        installer.silent = true;
        // Installs run only confirmed downloads (one confirm file per program serves them all).
        if (fs::exists(program) && !fs::exists(installer.ConfirmPath())) installer.WriteConfirmFile("", "");
        return installer;
    }

    // Pops until `count` records came back (or times out).
    static std::vector<Installer*> Collect(std::size_t count) {
        // On a timeout the records that did arrive are returned, so callers must check the size.
        // The inner loop empties the queue on each poll and may therefore collect more than
        // `count`.
        std::vector<Installer*> done;
        WaitUntil([&] {
            Installer* installer = nullptr;
            while (InstallThread::GetInstance()->PopOutput(installer)) done.push_back(installer);
            return done.size() >= count;
        });
        return done;
    }
};

TEST_F(InstallThreadTest, RunsInstallsAndUninstallsAndHandsRecordsBack) {
    TempDir dir;
    const fs::path ok = WriteScript(dir / "ok.sh", "exit 0");
    const fs::path bad = WriteScript(dir / "bad.sh", "exit 5");
    // Uninstallers are installed programs: they are expected to be executable already.
    fs::permissions(ok, fs::owner_exe | fs::add_perms);
    fs::permissions(bad, fs::owner_exe | fs::add_perms);
    Installer records[] = {
        MakeRecord(ok, ProductState::InstallInProgress),   MakeRecord(bad, ProductState::InstallInProgress),
        MakeRecord(ok, ProductState::UninstallInProgress), MakeRecord(bad, ProductState::UninstallInProgress),
        MakeRecord(ok, ProductState::InstallerAvailable),
    };
    // Matched to the records by index. A failed install becomes Error, but a failed uninstall
    // stays UninstallInProgress, and a record in a state with nothing to run passes through
    // unchanged.
    const std::int32_t expected[] = {ProductState::InstallComplete, ProductState::Error,
                                     ProductState::UninstallComplete, ProductState::UninstallInProgress,
                                     ProductState::InstallerAvailable};
    InstallThread* thread = InstallThread::GetInstance();
    EXPECT_TRUE(thread->PushInput(nullptr)) << "a null record is skipped";
    for (auto& record : records) ASSERT_TRUE(thread->PushInput(&record));

    const auto done = Collect(5);
    ASSERT_EQ(done.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        // The queues carry pointers, so the very same object comes back, and its state is read
        // only once the thread has handed it over.
        EXPECT_EQ(done[i], &records[i]) << "records come back in order";
        EXPECT_EQ(records[i].state, expected[i]) << i;
    }
    Installer* extra = nullptr;
    EXPECT_FALSE(thread->PopOutput(extra));
}

TEST_F(InstallThreadTest, FullInputQueueRefusesTheRecord) {
    TempDir dir;
    const fs::path gate = dir / "gate";
    const fs::path started = dir / "started";
    // The first installer blocks the thread until the test opens the gate.
    Installer blocker = MakeRecord(
        WriteScript(dir / "block.sh", "touch '" + started.string() + "'; while [ ! -e '" + gate.string() +
                                          "' ]; do sleep 0.05; done"),
        ProductState::InstallInProgress);
    InstallThread* thread = InstallThread::GetInstance();
    ASSERT_TRUE(thread->PushInput(&blocker));
    // Waiting for the script to start proves that the blocker has left the input queue. Otherwise
    // it could still hold one of the 32 places and the pushes below would fail one too early.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(started); }));

    // InstallerAvailable gives the thread nothing to run. The vector is never resized, so the
    // pointers pushed from it stay valid.
    std::vector<Installer> waiting(33, MakeRecord(dir / "unused", ProductState::InstallerAvailable));
    for (std::size_t i = 0; i < 32; ++i) EXPECT_TRUE(thread->PushInput(&waiting[i])) << i;
    EXPECT_FALSE(thread->PushInput(&waiting[32]));

    Velmora::TestSupport::WriteFile(gate, "");
    // 33 records come back through an output queue of 32: the last one is not handed back.
    const auto done = Collect(32);
    EXPECT_EQ(done.size(), 32u);
    EXPECT_EQ(done.front(), &blocker);
    EXPECT_EQ(blocker.state, ProductState::InstallComplete);
    // Leaves time for a late record to turn up before the queue is declared empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    Installer* more = nullptr;
    EXPECT_FALSE(thread->PopOutput(more));
}

TEST_F(InstallThreadTest, DestroyingWaitsForTheRunningInstallerAndRunsNoQueuedOne) {
    TempDir dir;
    const fs::path started = dir / "started";
    const fs::path finished = dir / "finished";
    const fs::path second = dir / "second";
    Installer slow = MakeRecord(WriteScript(dir / "slow.sh", "touch '" + started.string() + "'; sleep 1; touch '" +
                                                                 finished.string() + "'"),
                                ProductState::InstallInProgress);
    Installer queued = MakeRecord(WriteScript(dir / "queued.sh", "touch '" + second.string() + "'"),
                                  ProductState::InstallInProgress);
    InstallThread* thread = InstallThread::GetInstance();
    ASSERT_TRUE(thread->PushInput(&slow));
    // Once the slow installer runs, the thread is busy for about a second, so the second record is
    // still queued when the instance is destroyed.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(started); }));
    ASSERT_TRUE(thread->PushInput(&queued));

    InstallThread::DestroyInstance();
    EXPECT_TRUE(fs::exists(finished)) << "the destructor returned before the installer ended";
    EXPECT_EQ(slow.state, ProductState::InstallComplete);
    EXPECT_FALSE(fs::exists(second));
    // A record that was never started keeps the state it was pushed with.
    EXPECT_EQ(queued.state, ProductState::InstallInProgress);
}
