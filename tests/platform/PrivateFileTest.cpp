// Private files on real files and folders: read only when they are the user's own regular
// files nobody else may write (never through a link, never blocking on a FIFO), created once
// (a taken name, a dangling link included, is left alone), folders made owner-only, and the
// updater's own levels never reached through a link.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <functional>
#include <string>

#include "platform/PrivateFile.h"
#include "support/TestEnvironment.h"

using namespace Velmora::Platform;
using Velmora::TestSupport::FileText;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WriteFile;
namespace fs = boost::filesystem;

namespace {

// Uses lstat, so a link is reported by its own mode and not its target's. The mask keeps the
// permission, set-id and sticky bits and drops the file type. A path that cannot be examined gives
// 0.
unsigned Mode(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

}  // namespace

TEST(PrivateFile, OnlyTheUsersOwnRegularFileIsRead) {
    // Each plant function puts something, or nothing, at the path that is then read with a limit
    // of 10 bytes. The ten digits just fit, and the A after them makes 11. Nobody opens the FIFO
    // for writing, so a read that waited for a writer would hang the test here.
    const struct {
        const char* what;
        std::function<void(const fs::path& path, const fs::path& dir)> plant;
        PrivateFileRead outcome;
        const char* reason;
    } cases[] = {
        {"nothing there", [](const fs::path&, const fs::path&) {}, PrivateFileRead::Missing, ""},
        {"a private file", [](const fs::path& p, const fs::path&) { WriteFile(p, "0123456789"); },
         PrivateFileRead::Read, ""},
        {"readable by all, writable by the user only",
         [](const fs::path& p, const fs::path&) {
             WriteFile(p, "0123456789");
             ::chmod(p.c_str(), 0644);
         },
         PrivateFileRead::Read, ""},
        {"writable by the group",
         [](const fs::path& p, const fs::path&) {
             // The mode is set explicitly after the write, so the outcome does not depend on the
             // umask the tests run under.
             WriteFile(p, "0123456789");
             ::chmod(p.c_str(), 0660);
         },
         PrivateFileRead::Refused, "may be written by other users"},
        {"a link to a private file",
         [](const fs::path& p, const fs::path& dir) {
             // The target holds the same ten bytes as the accepted cases, so it is the link that
             // leads to the refusal.
             WriteFile(dir / "target", "0123456789");
             fs::create_symlink(dir / "target", p);
         },
         PrivateFileRead::Refused, "is a symbolic link"},
        {"a folder", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, PrivateFileRead::Refused,
         "is not a regular file"},
        {"a FIFO", [](const fs::path& p, const fs::path&) { ::mkfifo(p.c_str(), 0600); }, PrivateFileRead::Refused,
         "is not a regular file"},
        {"one byte too long", [](const fs::path& p, const fs::path&) { WriteFile(p, "0123456789A"); },
         PrivateFileRead::Refused, "is longer than 10 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path path = dir / "record";
        c.plant(path, dir.Path());
        // Filled beforehand to show that the call clears the output: after Missing or Refused it
        // must be empty, not "stale".
        std::string contents = "stale";
        std::string reason;
        EXPECT_EQ(ReadPrivateFile(path.string(), 10, contents, &reason), c.outcome);
        EXPECT_EQ(contents, c.outcome == PrivateFileRead::Read ? "0123456789" : "");
        // An empty expected reason is found at position 0 of any string, so those cases put no
        // demand on the message.
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

TEST(PrivateFile, CreatedOnceAndATakenNameIsLeftAlone) {
    TempDir dir;
    const fs::path path = dir / "cohort";
    std::string reason;
    EXPECT_EQ(CreatePrivateFile(path.string(), "first\n", &reason), PrivateFileCreate::Created) << reason;
    // The second call must neither replace nor append to the file, which the content check below
    // shows.
    EXPECT_EQ(CreatePrivateFile(path.string(), "second\n", &reason), PrivateFileCreate::Exists);
    EXPECT_EQ(FileText(path), "first\n");
    // Exactly read and write for the owner, with nothing for group or others.
    EXPECT_EQ(Mode(path), 0600u);

    // A dangling link at the name is a taken name: its target is never made.
    const fs::path link = dir / "planted";
    fs::create_symlink(dir / "target", link);
    EXPECT_EQ(CreatePrivateFile(link.string(), "data", &reason), PrivateFileCreate::Exists);
    // Asks for the target by its own name. An open that followed the link while creating would
    // have made this file.
    EXPECT_FALSE(fs::exists(dir / "target"));

    // The parent folder is not made on the way: a missing one is a failure, and the message has to
    // name the path.
    EXPECT_EQ(CreatePrivateFile((dir / "missing" / "file").string(), "data", &reason), PrivateFileCreate::Failed);
    EXPECT_NE(reason.find("missing"), std::string::npos) << reason;
    // The two entries are "cohort" and the link "planted". The iterator lists names without
    // following them, so the dangling link counts too.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2)
        << "no temporary file is left";
}

TEST(PrivateFile, FoldersItMakesAreOwnerOnlyAndOthersStayAsTheyAre) {
    TempDir dir;
    fs::create_directory(dir / "existing");
    ::chmod((dir / "existing").c_str(), 0755);
    const fs::path deep = dir / "existing" / "a" / "b";
    std::string reason;
    // The number says how many levels at the end of the path are the program's own. With 2 these
    // are a and b, while "existing" lies above them and keeps its 0755 when they are made.
    EXPECT_EQ(CheckOwnFolder(deep.string(), 2, &reason), OwnFolderState::Missing) << reason;
    ASSERT_TRUE(MakeOwnFolder(deep.string(), 2, &reason)) << reason;
    EXPECT_EQ(Mode(dir / "existing"), 0755u);
    EXPECT_EQ(Mode(dir / "existing" / "a"), 0700u);
    EXPECT_EQ(Mode(deep), 0700u);
    EXPECT_TRUE(MakeOwnFolder(deep.string(), 2, &reason)) << "an existing folder is fine";
    EXPECT_EQ(CheckOwnFolder(deep.string(), 2, &reason), OwnFolderState::Ready) << reason;
    // The user's levels above are made as they are missing.
    ASSERT_TRUE(MakeOwnFolder((dir / "new" / "user" / "own").string(), 1, &reason)) << reason;
    // With 1 only "own" is the program's level, yet the missing "new" and "new/user" above it are
    // created as well.
    EXPECT_TRUE(fs::is_directory(dir / "new" / "user" / "own"));

    WriteFile(dir / "file", "x");
    // A regular file fails both as the folder itself and as a parent of one, and so does an empty
    // path.
    EXPECT_FALSE(MakeOwnFolder((dir / "file").string(), 1, &reason));
    EXPECT_NE(reason.find("is a link or not a folder"), std::string::npos) << reason;
    EXPECT_FALSE(MakeOwnFolder((dir / "file" / "below").string(), 1, &reason));
    EXPECT_FALSE(MakeOwnFolder("", 1, &reason));
}

// The updater's own levels are never reached through a link, nor taken when anyone else may
// write them; the user's levels above them are the user's to link as they like.
TEST(PrivateFile, TheUpdatersOwnLevelsAreNeitherLinksNorOpenToOthers) {
    // Checking and making are expected separately, because they may differ: a folder can be
    // refused by the check and still be put right by making it.
    struct Case {
        const char* what;
        std::function<void(const fs::path& dir)> plant;  // dir/home/state/updater/installed is asked for
        OwnFolderState check;
        bool made;
        const char* reason;
    };
    // The last case is where the two differ. The updater folder has mode 0775, so the check
    // refuses it, but making it succeeds and the check that follows finds it Ready.
    const Case cases[] = {
        {"plain folders", [](const fs::path& d) { fs::create_directories(d / "home/state/updater/installed"); },
         OwnFolderState::Ready, true, ""},
        {"the user's state folder is a link",
         [](const fs::path& d) {
             fs::create_directories(d / "elsewhere/updater/installed");
             fs::create_directories(d / "home");
             // The link is at "state", above the two own levels, and the folders behind it are
             // real ones, so it is followed.
             fs::create_directory_symlink(d / "elsewhere", d / "home/state");
         },
         OwnFolderState::Ready, true, ""},
        {"the last level is a link to the user's documents",
         [](const fs::path& d) {
             fs::create_directories(d / "home/state/updater");
             fs::create_directories(d / "Documents");
             fs::create_directory_symlink(d / "Documents", d / "home/state/updater/installed");
         },
         OwnFolderState::Refused, false, "is a link or not a folder"},
        {"the updater's folder is a link",
         [](const fs::path& d) {
             fs::create_directories(d / "Documents");
             fs::create_directories(d / "home/state");
             fs::create_directory_symlink(d / "Documents", d / "home/state/updater");
         },
         OwnFolderState::Refused, false, "is a link or not a folder"},
        {"a dangling link",
         [](const fs::path& d) {
             fs::create_directories(d / "home/state/updater");
             // Nothing links to this folder here. It exists because the refused cases end by
             // testing that Documents is empty, and is_empty throws on a path that does not exist.
             fs::create_directories(d / "Documents");
             fs::create_directory_symlink(d / "gone", d / "home/state/updater/installed");
         },
         OwnFolderState::Refused, false, "is a link or not a folder"},
        {"writable by the group (tightened when written to)",
         [](const fs::path& d) {
             fs::create_directories(d / "home/state/updater/installed");
             ::chmod((d / "home/state/updater").c_str(), 0775);
         },
         OwnFolderState::Refused, true, "may be written by other users"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.plant(dir.Path());
        const std::string folder = (dir / "home/state/updater/installed").string();
        std::string reason;
        // The check comes before the making, which may tighten the modes and so change the answer.
        // Its reason is also compared first, since the next call receives the same string.
        EXPECT_EQ(CheckOwnFolder(folder, 2, &reason), c.check) << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_EQ(MakeOwnFolder(folder, 2, &reason), c.made) << reason;
        if (c.made) {
            // Success alone is not enough: the folder must now also pass the check, which shows
            // that the mode was corrected.
            EXPECT_EQ(CheckOwnFolder(folder, 2, &reason), OwnFolderState::Ready) << reason;
        } else {
            EXPECT_TRUE(fs::is_empty(dir / "Documents")) << "nothing was made through the link";
        }
    }
}
