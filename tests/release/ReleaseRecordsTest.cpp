// The release policy's records under the state folder, on real files: the installed-version
// record (one file per SKU, owner-only, replaced by rename, never read or written through a
// link, anything but our own record unusable and replaced at the next write), the record of
// versions that did not start (the same rules, a bounded list) and the rollout cohort (drawn
// once, kept private, never logged, the same for updaters starting together).

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "release/FailedVersionRecord.h"
#include "release/InstalledVersionRecord.h"
#include "release/RolloutCohort.h"
#include "support/TestEnvironment.h"

using namespace Velmora::UpdateManager;
using Velmora::TestSupport::FileText;
using Velmora::TestSupport::LogCapture;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WriteFile;
namespace fs = boost::filesystem;
using Status = InstalledVersionRecord::Status;

namespace {

// Uses lstat so that a link reports its own mode and not its target's. The mask drops the file
// type bits, and a path that cannot be examined gives 0, which fails the 0600 and 0700
// comparisons.
unsigned Mode(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Gives sixteen lower-case digits, padded with zeros, which is the form the cohort file holds. The
// buffer has one more place for the closing null.
std::string Hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

TEST(InstalledVersionRecord, EachSkuHasItsOwnPrivateFileInsideTheFolder) {
    TempDir state;
    // These SKUs would break a file name taken straight from the text: separators, dot names, a
    // leading dot, quotes, a line end and non-ASCII letters. The last two are 300 characters long
    // and differ only in their final one, so a name that was merely cut to a legal length would
    // make them share a file.
    const std::vector<std::string> skus = {"ABC-123", "../escape", "a/b", ".hidden", "..", ".", "x.y",
                                           u8"\u00fcn\u00efc\u00f6de", "quote\"back\\slash\nline",
                                           std::string(300, 'x'), std::string(299, 'x') + "y"};
    std::set<std::string> names;
    for (const std::string& sku : skus) {
        SCOPED_TRACE(sku);
        const InstalledVersionRecord record(state.Str(), sku);
        // Missing is expected although earlier rounds have already written their files to the same
        // folder, so this also catches a SKU that maps to another SKU's record.
        EXPECT_EQ(record.Read().status, Status::Missing);
        std::string error;
        ASSERT_TRUE(record.Write("2.1.0.7", &error)) << error;
        const InstalledVersionRecord::Reading reading = record.Read();
        EXPECT_EQ(reading.status, Status::Read) << reading.problem;
        EXPECT_EQ(reading.version, "2.1.0.7");

        const fs::path path(record.Path());
        EXPECT_EQ(path.parent_path(), state.Path() / "installed") << "never outside its folder";
        EXPECT_NE(path.filename().string()[0], '.');
        // 255 bytes is the usual limit for one file name on Linux file systems, which the
        // 300-character SKUs exceed as they stand.
        EXPECT_LE(path.filename().string().size(), 255u);
        // The insert reports false when the name is already in the set, that is when two SKUs
        // landed on one file.
        EXPECT_TRUE(names.insert(path.filename().string()).second) << "one file per SKU";
        EXPECT_EQ(Mode(path), 0600u);
    }
    EXPECT_EQ(Mode(state.Path() / "installed"), 0700u);
    // Nothing but the records: no temporary file is left behind.
    std::size_t files = 0;
    // Both checks are needed: each entry must be a name noted above, and the count must match the
    // SKUs, so neither a stray file nor a lost record goes unnoticed.
    for (const auto& entry : fs::directory_iterator(state.Path() / "installed")) {
        EXPECT_EQ(names.count(entry.path().filename().string()), 1u) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, skus.size());
    EXPECT_EQ(InstalledVersionRecord(state.Str(), "ABC-124").Read().status, Status::Missing);
}

TEST(InstalledVersionRecord, AnythingButOurOwnRecordIsUnusableAndTheNextWriteReplacesIt) {
    struct Case {
        const char* what;
        // The first argument is the record's own path, the second a separate folder where a plant
        // can put the target of a link.
        std::function<void(const fs::path& path, const fs::path& dir)> plant;
        bool writable;  // the next Write replaces it
    };
    const auto text = [](const std::string& content) {
        // The content is captured by copy because the returned function runs later, in the loop,
        // when the string passed to text() is gone.
        return [content](const fs::path& path, const fs::path&) { WriteFile(path, content); };
    };
    // Each row leaves something at the record's path that must not be taken for a record. The FIFO
    // would also hang the test if it were opened for reading in the ordinary way, since nothing
    // ever writes to it. The folder is the one row that a write cannot replace, because renaming a
    // file over a directory fails.
    const Case cases[] = {
        {"empty", text(""), true},
        {"not JSON", text("2.4.0.0\n"), true},
        {"cut short", text("{\"product_sku\": \"ABC-123\", \"version\": \"2.4"), true},
        {"another product's record", text("{\"product_sku\": \"XYZ\", \"version\": \"2.4\"}"), true},
        {"no version", text("{\"product_sku\": \"ABC-123\"}"), true},
        {"unreadable version", text("{\"product_sku\": \"ABC-123\", \"version\": \"two\"}"), true},
        {"one-part version", text("{\"product_sku\": \"ABC-123\", \"version\": \"3\"}"), true},
        {"nested too deep", text(std::string(5000, '[')), true},
        {"longer than a record", text("{\"product_sku\": \"ABC-123\", \"version\": \"2.4\", \"pad\": \"" +
                                      std::string(5000, 'p') + "\"}"),
         true},
        {"writable by the group",
         [](const fs::path& path, const fs::path&) {
             // The content is a good record, so the group's write permission is the only thing
             // that can make it unusable. The mode is set by chmod afterwards, which the umask
             // does not affect.
             WriteFile(path, "{\"product_sku\": \"ABC-123\", \"version\": \"2.4\"}");
             ::chmod(path.c_str(), 0620);
         },
         true},
        {"a link to a good record",
         [](const fs::path& path, const fs::path& dir) {
             // The target would read as version 2.4 if the link were followed, so the empty
             // version expected below shows that it was not.
             WriteFile(dir / "elsewhere.json", "{\"product_sku\": \"ABC-123\", \"version\": \"2.4\"}");
             fs::create_symlink(dir / "elsewhere.json", path);
         },
         true},
        {"a dangling link", [](const fs::path& path, const fs::path& dir) { fs::create_symlink(dir / "none", path); },
         true},
        {"a FIFO", [](const fs::path& path, const fs::path&) { ::mkfifo(path.c_str(), 0600); }, true},
        {"a folder", [](const fs::path& path, const fs::path&) { fs::create_directory(path); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir state;
        TempDir elsewhere;
        const InstalledVersionRecord record(state.Str(), "ABC-123");
        // The folder is made by hand because the plants run before any Write and need a parent for
        // what they create.
        fs::create_directories(state.Path() / "installed");
        c.plant(record.Path(), elsewhere.Path());
        // Only the link to a good record puts a file here. For the other rows the two readings,
        // before and after, just have to agree.
        const std::string before = FileText(elsewhere.Path() / "elsewhere.json");

        const InstalledVersionRecord::Reading reading = record.Read();
        EXPECT_EQ(reading.status, Status::Unusable);
        // The problem text has to name the file, so that a reader of the message can find what was
        // refused.
        EXPECT_NE(reading.problem.find(record.Path()), std::string::npos) << reading.problem;
        EXPECT_TRUE(reading.version.empty());

        std::string error;
        EXPECT_EQ(record.Write("2.2", &error), c.writable) << error;
        if (c.writable) {
            EXPECT_EQ(record.Read().version, "2.2");
            // symlink_status looks at the entry itself. A plain status call would follow a link
            // and report its regular target, hiding that the link was still in place.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record.Path())));
            EXPECT_EQ(Mode(record.Path()), 0600u);
        } else {
            EXPECT_FALSE(error.empty());
            // The failed write has to leave the folder where it was, so the record reads as
            // unusable once more.
            EXPECT_EQ(record.Read().status, Status::Unusable);
        }
        EXPECT_EQ(FileText(elsewhere.Path() / "elsewhere.json"), before) << "a link's target is never written";
    }
}

// A link at a folder level of the records (the "installed" folder, or the state folder itself)
// reaches the user's own files: nothing there is read as a record, written or given a new mode.
TEST(InstalledVersionRecord, TheRecordsFoldersAreNeverReachedThroughALink) {
    // The two rounds put the link at different depths. With "state/installed" linked, the record
    // path leads to Documents/ABC-123.json; with "state" linked, it leads to
    // Documents/installed/ABC-123.json. That is why both files are planted, each a readable record
    // for this SKU.
    for (const char* linked : {"state/installed", "state"}) {
        SCOPED_TRACE(linked);
        TempDir dir;
        const fs::path documents = dir / "Documents";
        WriteFile(documents / "ABC-123.json", "{\"product_sku\": \"ABC-123\", \"version\": \"2.4\"}");
        WriteFile(documents / "installed" / "ABC-123.json", "{\"product_sku\": \"ABC-123\", \"version\": \"2.4\"}");
        // One mode serves for both files because the same helper wrote them in the same process.
        const unsigned mode = Mode(documents / "ABC-123.json");
        // Makes the real "state" folder in the first round. In the second the parent is the
        // temporary folder itself, which already exists.
        fs::create_directories((dir / linked).parent_path());
        fs::create_directory_symlink(documents, dir / linked);
        const InstalledVersionRecord record((dir / "state").string(), "ABC-123");

        const InstalledVersionRecord::Reading reading = record.Read();
        EXPECT_EQ(reading.status, Status::Unusable);
        EXPECT_NE(reading.problem.find("is a link or not a folder"), std::string::npos) << reading.problem;
        std::string error;
        EXPECT_FALSE(record.Write("2.2", &error));
        EXPECT_NE(error.find("is a link or not a folder"), std::string::npos) << error;
        for (const fs::path& file : {documents / "ABC-123.json", documents / "installed" / "ABC-123.json"}) {
            EXPECT_EQ(FileText(file), "{\"product_sku\": \"ABC-123\", \"version\": \"2.4\"}") << file;
            EXPECT_EQ(Mode(file), mode) << file;
        }
        // The three entries are the record at the top, the "installed" folder and the record
        // inside it. A temporary file left by the refused Write would make it four.
        EXPECT_EQ(std::distance(fs::recursive_directory_iterator(documents), fs::recursive_directory_iterator()), 3)
            << "nothing new beside the user's files";
    }
}

TEST(InstalledVersionRecord, AnotherUsersRecordIsNotTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    TempDir state;
    const InstalledVersionRecord record(state.Str(), "ABC-123");
    ASSERT_TRUE(record.Write("2.4"));
    // The content and mode stay those of a record just written by this class, so ownership is the
    // only thing left to refuse it for.
    ASSERT_EQ(::chown(record.Path().c_str(), 65534, 65534), 0);
    const InstalledVersionRecord::Reading reading = record.Read();
    EXPECT_EQ(reading.status, Status::Unusable);
    EXPECT_NE(reading.problem.find("belongs to another user"), std::string::npos) << reading.problem;
    // Writing puts a new file of the running user in place of the foreign one, so the record can
    // be read again without anyone changing the owner back.
    ASSERT_TRUE(record.Write("2.2"));
    EXPECT_EQ(record.Read().version, "2.2");
}

TEST(InstalledVersionRecord, AFolderThatCannotTakeTheRecordIsAFailedWriteNotACrash) {
    TempDir state;
    // With a regular file at this name, the folder can neither be created nor opened as one.
    WriteFile(state.Path() / "installed", "a file where the folder belongs");
    const InstalledVersionRecord record(state.Str(), "ABC-123");
    std::string error;
    EXPECT_FALSE(record.Write("2.2", &error));
    EXPECT_FALSE(error.empty());
    // Only a successful reading is ruled out; whether the status is Missing or Unusable is left
    // open here.
    EXPECT_NE(record.Read().status, Status::Read);
}

TEST(FailedVersionRecord, VersionsAreAddedOnceToAPrivateFilePerSkuAndTheOldestDropOut) {
    TempDir state;
    // The SKU would climb out of the folder if it were used as a file name unchanged. It must
    // still appear unaltered inside the record, as the exact text below shows.
    const FailedVersionRecord record(state.Str(), "../ABC-123");
    EXPECT_EQ(record.Read().status, FailedVersionRecord::Status::Missing);
    EXPECT_EQ(fs::path(record.Path()).parent_path(), state.Path() / "failed") << "never outside its folder";
    std::string error;
    ASSERT_TRUE(record.Add("2.0", &error)) << error;
    ASSERT_TRUE(record.Add("2.1", &error)) << error;
    // Versions are compared by value, not by spelling. The list was 2.0, 2.1; adding 2.0.0 removes
    // the equal 2.0 and appends the new spelling, which leaves 2.1, 2.0.0.
    ASSERT_TRUE(record.Add("2.0.0", &error)) << "the same version written longer: " << error;
    FailedVersionRecord::Reading reading = record.Read();
    EXPECT_EQ(reading.status, FailedVersionRecord::Status::Read) << reading.problem;
    EXPECT_EQ(reading.versions, (std::vector<std::string>{"2.1", "2.0.0"})) << "each version once, the latest last";
    EXPECT_EQ(Mode(record.Path()), 0600u);
    EXPECT_EQ(Mode(state.Path() / "failed"), 0700u);
    // Fixes the bytes on disk: the order of the keys, no blanks, the slash written as \/ and one
    // closing line end.
    EXPECT_EQ(FileText(record.Path()), "{\"product_sku\":\"..\\/ABC-123\",\"versions\":[\"2.1\",\"2.0.0\"]}\n");

    // Two versions are already listed, so forty more make 42. The first ten drop out, namely 2.1,
    // 2.0.0 and 3.0 to 3.7, which leaves the 32 from 3.8 to 3.39.
    for (int minor = 0; minor < 40; ++minor) ASSERT_TRUE(record.Add("3." + std::to_string(minor)));
    reading = record.Read();
    ASSERT_EQ(reading.versions.size(), FailedVersionRecord::kMaxVersions);
    EXPECT_EQ(reading.versions.front(), "3.8");
    EXPECT_EQ(reading.versions.back(), "3.39");
    EXPECT_EQ(FailedVersionRecord(state.Str(), "ABC-124").Read().status, FailedVersionRecord::Status::Missing);
}

TEST(FailedVersionRecord, AnythingButOurOwnRecordIsUnusableAndTheNextFailureReplacesIt) {
    // One bad entry spoils the whole list: in the row with "2.0" and "two" the readable 2.0 is not
    // kept either. The object row holds a good version text, but under a key instead of in a list.
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"not JSON", "2.0\n"},
        {"another product's record", "{\"product_sku\": \"XYZ\", \"versions\": [\"2.0\"]}"},
        {"no versions", "{\"product_sku\": \"ABC-123\"}"},
        {"an unreadable version", "{\"product_sku\": \"ABC-123\", \"versions\": [\"2.0\", \"two\"]}"},
        {"an object for a list", "{\"product_sku\": \"ABC-123\", \"versions\": {\"a\": \"2.0\"}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir state;
        const FailedVersionRecord record(state.Str(), "ABC-123");
        WriteFile(record.Path(), c.text);
        const FailedVersionRecord::Reading reading = record.Read();
        EXPECT_EQ(reading.status, FailedVersionRecord::Status::Unusable);
        EXPECT_TRUE(reading.versions.empty()) << "an unusable record skips nothing";
        EXPECT_NE(reading.problem.find(record.Path()), std::string::npos) << reading.problem;
        std::string error;
        ASSERT_TRUE(record.Add("2.1", &error)) << error;
        // The new version stands alone, so nothing from the unusable text was carried over into
        // the replacement.
        EXPECT_EQ(record.Read().versions, std::vector<std::string>{"2.1"});
    }
    TempDir state;
    TempDir elsewhere;
    const FailedVersionRecord record(state.Str(), "ABC-123");
    // A good record for this very SKU, so following the link would give Read with 2.0 instead of
    // Unusable.
    WriteFile(elsewhere.Path() / "record.json", "{\"product_sku\": \"ABC-123\", \"versions\": [\"2.0\"]}");
    fs::create_directories(state.Path() / "failed");
    fs::create_symlink(elsewhere.Path() / "record.json", record.Path());
    EXPECT_EQ(record.Read().status, FailedVersionRecord::Status::Unusable) << "a link is never followed";
    ASSERT_TRUE(record.Add("2.1"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record.Path())));
    EXPECT_EQ(FileText(elsewhere.Path() / "record.json"), "{\"product_sku\": \"ABC-123\", \"versions\": [\"2.0\"]}")
        << "a link's target is never written";
}

TEST(RolloutCohort, DrawnOnceKeptPrivateAndTheSameForEveryRun) {
    TempDir root;
    // Two levels are missing below the temporary folder, so Load has to create both before it can
    // keep anything.
    const fs::path state = root.Path() / "state" / "updater";
    // Has to exist before the first Load, so that the later check for an empty log covers the draw
    // as well as the second reading.
    LogCapture capture;
    const std::uint64_t cohort = RolloutCohort::Load(state.string());
    EXPECT_EQ(RolloutCohort::Load(state.string()), cohort);
    // The whole file is sixteen lower-case hex digits and a line end. The replacement test below
    // plants texts that depart from this form.
    EXPECT_EQ(FileText(state / "cohort"), Hex(cohort) + "\n");
    EXPECT_EQ(Mode(state / "cohort"), 0600u);
    EXPECT_EQ(Mode(state), 0700u) << "a folder it makes is the user's alone";
    EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1) << "no temporary left";
    EXPECT_TRUE(capture.Lines().empty()) << capture.All();

    fs::remove(state / "cohort");
    const std::uint64_t fresh = RolloutCohort::Load(state.string());
    // Compares two independent draws, so it relies on the same 64-bit number not coming up twice
    // in a row.
    EXPECT_NE(fresh, cohort) << "a deleted cohort is drawn anew";
    EXPECT_EQ(RolloutCohort::Load(state.string()), fresh);
}

TEST(RolloutCohort, UnusableFileIsReplacedByANewDrawWithAWarningThatNeverShowsTheCohort) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& path, const fs::path& dir)> plant;
    };
    const auto text = [](const std::string& content) {
        return [content](const fs::path& path, const fs::path&) { WriteFile(path, content); };
    };
    // The first rows break the written form, each in its own way. The others hold the right form,
    // but in a file that others may write or behind a link, or, for the FIFO, offer no regular
    // file at all.
    const Case cases[] = {
        {"empty", text("")},
        {"not hex", text("zzzzzzzzzzzzzzzz\n")},
        {"upper-case hex", text("0123456789ABCDEF\n")},
        {"too short", text("0123\n")},
        {"no line end", text("0123456789abcdef")},
        {"writable by others",
         [](const fs::path& path, const fs::path&) {
             // The text is a well-formed cohort, so the mode 0606, which lets others write, is the
             // only ground for refusing it.
             WriteFile(path, "0123456789abcdef\n");
             ::chmod(path.c_str(), 0606);
         }},
        {"a link to a cohort elsewhere",
         [](const fs::path& path, const fs::path& dir) {
             WriteFile(dir / "elsewhere", "0123456789abcdef\n");
             fs::create_symlink(dir / "elsewhere", path);
         }},
        {"a FIFO", [](const fs::path& path, const fs::path&) { ::mkfifo(path.c_str(), 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir state;
        TempDir elsewhere;
        c.plant(state.Path() / "cohort", elsewhere.Path());
        const std::string before = FileText(elsewhere.Path() / "elsewhere");

        // A new capture for each row keeps the count of warnings below from including those of
        // earlier rows.
        LogCapture capture;
        const std::uint64_t cohort = RolloutCohort::Load(state.Str());
        // This is the number several rows spell out, also in upper case and without the line end.
        // A reader that accepted those forms would return it and fail here.
        EXPECT_NE(cohort, 0x0123456789abcdefull);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(state.Path() / "cohort")));
        EXPECT_EQ(FileText(state.Path() / "cohort"), Hex(cohort) + "\n");
        EXPECT_EQ(Mode(state.Path() / "cohort"), 0600u);
        EXPECT_EQ(RolloutCohort::Load(state.Str()), cohort);
        // The second Load has also run by now, so a count of one means that it found the
        // replacement good and did not warn again.
        EXPECT_EQ(capture.Matching("Rollout cohort not usable").size(), 1u) << capture.All();
        // Searches the whole captured log, not just the warning, for the new cohort in the form in
        // which it is stored.
        EXPECT_EQ(capture.All().find(Hex(cohort)), std::string::npos) << "the cohort is never logged";
        EXPECT_EQ(FileText(elsewhere.Path() / "elsewhere"), before) << "a link's target is never written";
    }
}

TEST(RolloutCohort, UpdatersStartingTogetherAgreeOnOneCohort) {
    // Whether the threads really collide is a matter of timing, so the race is run ten times, each
    // on an empty folder.
    for (int round = 0; round < 10; ++round) {
        TempDir state;
        // Sized before any thread starts and not resized afterwards, so the references the threads
        // hold stay valid. Each thread writes only its own element, and therefore no lock is
        // needed.
        std::vector<std::uint64_t> cohorts(8);
        std::vector<std::thread> threads;
        for (std::uint64_t& cohort : cohorts) {
            threads.emplace_back([&cohort, &state] { cohort = RolloutCohort::Load(state.Str()); });
        }
        // The results may be read only after the joins; before that the threads could still be
        // writing them.
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(std::set<std::uint64_t>(cohorts.begin(), cohorts.end()).size(), 1u) << "round " << round;
        // Agreement among the threads is not enough: the number they return must also be the one
        // left on disk, or the next run would get a different cohort.
        EXPECT_EQ(FileText(state.Path() / "cohort"), Hex(cohorts[0]) + "\n");
    }
}

TEST(RolloutCohort, AStateFolderThatCannotBeMadeStillGivesACohortForTheRun) {
    TempDir root;
    // "state" is a regular file, so "state/updater" cannot be created below it.
    WriteFile(root.Path() / "state", "a file where the folder belongs");
    LogCapture capture;
    const std::uint64_t first = RolloutCohort::Load((root.Path() / "state" / "updater").string());
    const std::uint64_t second = RolloutCohort::Load((root.Path() / "state" / "updater").string());
    EXPECT_NE(first, second) << "nothing kept: each run draws";
    // One warning for each Load, since neither could store its draw.
    EXPECT_EQ(capture.Matching("Rollout cohort cannot be kept").size(), 2u) << capture.All();
}
