// The health window on real children: how a product that ends inside the window (by itself, by a
// crash, stopped by a signal) or runs past it is judged, that a product still running when the
// window closes is left running, that an ignored SIGCHLD (inherited from whoever started the
// updater) does not hide a crash, and that a program that cannot be started is said so.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "HealthWatch.h"
#include "support/InstallTestSupport.h"
#include "support/TestEnvironment.h"

using Velmora::TestSupport::FileText;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WaitUntil;
using Velmora::Updater::HealthWatch;
using Verdict = HealthWatch::Verdict;
namespace fs = boost::filesystem;

namespace {

// A product: a shell script that does `body`, made executable.
std::string Product(const TempDir& dir, const std::string& name, const std::string& body) {
    // The body is placed between the interpreter line and a final newline, so callers pass bare
    // shell commands; the same name in the same folder gives the same path again.
    const fs::path path = Velmora::TestSupport::WriteScript(dir.Path() / name, "#!/bin/sh\n" + body + "\n");
    // Sets the mode to exactly read, write and execute for the owner. A script left without this
    // step serves further down as the program that cannot be started.
    fs::permissions(path, fs::owner_all);
    return path.string();
}

// Verdicts are compared by these names so that a failed expectation prints words instead of an
// enumerator's number.
const char* VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::StartedWell: return "started well";
        case Verdict::FailedToStart: return "failed to start";
        case Verdict::NotStarted: return "not started";
    }
    // Reached only by a value that matches no enumerator, since each case returns.
    return "?";
}

}  // namespace

TEST(HealthWatch, EachEndInsideTheWindowAndARunPastItGetsItsVerdict) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string body;
        Verdict verdict;
        std::string how;
    };
    // In the signal cases $$ is the script's own shell, which is the watched process itself, so
    // the signal ends it directly: "kill -SEGV $$" must give "SIGSEGV". Had a child of the shell
    // died instead, the shell would exit with 128 + 11 = 139, an ordinary nonzero status.
    const Case cases[] = {
        {"exits with 0 at once (handed over to a running instance)", "exit 0", Verdict::StartedWell, "exit status 0"},
        {"exits with a nonzero status", "exit 3", Verdict::FailedToStart, "exit status 3"},
        {"aborts", "kill -ABRT $$", Verdict::FailedToStart, "SIGABRT"},
        {"segmentation fault", "kill -SEGV $$", Verdict::FailedToStart, "SIGSEGV"},
        {"bus error", "kill -BUS $$", Verdict::FailedToStart, "SIGBUS"},
        {"illegal instruction", "kill -ILL $$", Verdict::FailedToStart, "SIGILL"},
        {"arithmetic fault", "kill -FPE $$", Verdict::FailedToStart, "SIGFPE"},
        {"bad system call", "kill -SYS $$", Verdict::FailedToStart, "SIGSYS"},
        {"stopped by SIGTERM", "kill -TERM $$", Verdict::StartedWell, "SIGTERM"},
        {"stopped by SIGHUP", "kill -HUP $$", Verdict::StartedWell, "SIGHUP"},
        {"killed by SIGKILL", "kill -KILL $$", Verdict::StartedWell, "SIGKILL"},
        {"still running when the window closes", "sleep 3", Verdict::StartedWell, "still running after 1 s"},
    };
    // Each case rewrites the same script file. The sleeping case stands last because its shell
    // outlives the window, and a later case would rewrite the script under it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string product = Product(dir, "product", c.body);
        const HealthWatch::Outcome outcome = HealthWatch::Watch(product, {product}, std::chrono::seconds(1));
        EXPECT_STREQ(VerdictName(outcome.verdict), VerdictName(c.verdict));
        EXPECT_EQ(outcome.how, c.how);
    }
}

TEST(HealthWatch, AProductStillRunningWhenTheWindowClosesRunsOnWithItsArguments) {
    TempDir dir;
    // Two files mark two moments: the ".args" file is written at once, this one only after the
    // two-second sleep, about a second after the window has closed.
    const fs::path record = dir.Path() / "record";
    // Past the window it exits nonzero: that is no longer the watch's business.
    const std::string product = Product(dir, "product",
                                        "echo \"$0|$1|$2\" > " + record.string() + ".args\nsleep 2\n"
                                        "echo ended > " + record.string() + "\nexit 7");
    const HealthWatch::Outcome outcome =
        HealthWatch::Watch(product, {product, "--updated", "two words"}, std::chrono::seconds(1));
    EXPECT_STREQ(VerdictName(outcome.verdict), "started well");
    EXPECT_EQ(outcome.how, "still running after 1 s");
    // The bars show where arguments begin and end, so "two words" must arrive as a single $2. For
    // a script, $0 is the path that was executed.
    EXPECT_EQ(FileText(fs::path(record.string() + ".args")), product + "|--updated|two words\n");
    // The text appears only after the watch has returned, so it has to be waited for.
    EXPECT_TRUE(WaitUntil([&] { return FileText(record) == "ended\n"; }, 20000)) << "never killed: it ran to its end";
}

TEST(HealthWatch, ACrashIsSeenEvenWhenTheUpdaterWasStartedWithSigchldIgnored) {
    TempDir dir;
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    // The disposition belongs to the whole process, so the old one is saved here and put back
    // right after the watch, before any expectation, to keep later tests unaffected.
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
    const std::string product = Product(dir, "product", "kill -ABRT $$");
    const HealthWatch::Outcome outcome = HealthWatch::Watch(product, {product}, std::chrono::seconds(5));
    ::sigaction(SIGCHLD, &before, nullptr);
    EXPECT_STREQ(VerdictName(outcome.verdict), "failed to start")
        << "with SIGCHLD ignored the system discards the child's end before it can be seen";
    EXPECT_EQ(outcome.how, "SIGABRT");
}

TEST(HealthWatch, AProgramThatCannotBeStartedIsNotStarted) {
    TempDir dir;
    const std::string missing = (dir.Path() / "missing").string();
    // Has a valid interpreter line but skips the permission step of Product, so the file exists
    // and still cannot be executed.
    const std::string notExecutable = Velmora::TestSupport::WriteScript(dir.Path() / "plain", "#!/bin/sh\n").string();
    for (const std::string& program : {missing, notExecutable}) {
        SCOPED_TRACE(program);
        const HealthWatch::Outcome outcome = HealthWatch::Watch(program, {program}, std::chrono::seconds(1));
        EXPECT_STREQ(VerdictName(outcome.verdict), "not started");
        // Only the part naming the program is required; the rest of the message may vary with the
        // cause.
        EXPECT_NE(outcome.how.find("cannot start " + program), std::string::npos) << outcome.how;
    }
}
