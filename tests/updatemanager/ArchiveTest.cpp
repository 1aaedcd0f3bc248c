// ZIP installs: folders and permissions kept, entries that would land outside the target refused.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "InstallTestSupport.h"
#include "Installer.h"

using namespace Velmora::UpdateManager;
using Velmora::TestSupport::LogCapture;
using Velmora::TestSupport::MakeZip;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WriteFile;
namespace fs = boost::filesystem;

namespace {

// Builds small ZIP files in a temporary folder, has an Installer unpack them, and checks what is
// then on disk. Some tests call UnpackArchive directly and look at its result; others set the
// state to InstallInProgress and call Run, which shows how the same outcome appears in the
// installer's state and log. ModeOf and Tree read the result back without following links at the
// checked path, and kRelease is the well-formed archive. Without a destinationDirectory the files
// land in the folder of the archive itself.
unsigned ModeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    // The mask keeps the set-user-id, set-group-id and sticky bits, so a file left at 04755 would
    // not pass as 0755.
    return info.st_mode & 07777;
}

// Every entry below `root`, as relative paths.
std::set<std::string> Tree(const fs::path& root) {
    // A set makes the comparison independent of the order in which the folder is read. Folders are
    // listed too, so a stray empty one shows up.
    std::set<std::string> names;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        names.insert(fs::relative(it->path(), root).generic_string());
    }
    return names;
}

// The third value is the full Unix mode with the file type: 040750 is a folder, 0100755 a regular
// file, 0104755 one with set-user-id, and 0120777 a symbolic link whose content is its target.
const std::vector<Velmora::TestSupport::ZipEntry> kRelease = {
    {"bin/", "", 040750},
    {"bin/tool", "#!/bin/sh\necho tool\n", 0100755},
    {"bin/data.txt", "data", 0100644},
    {"suid", "s", 0104755},
    {"link", "/etc/passwd", 0120777},
    {"dos.txt", "no unix mode", 0},
};

}  // namespace

TEST(UnpackArchive, KeepsFoldersAndRestoresPermissionBits) {
    for (const bool toDestination : {false, true}) {
        TempDir dir;
        const fs::path archive = dir / "release.zip";
        WriteFile(archive, MakeZip(kRelease));
        Installer installer;
        // "dest/sub" does not exist yet, so this pass also needs the unpacking to create the
        // destination.
        const fs::path target = toDestination ? dir / "dest" / "sub" : dir.Path();
        if (toDestination) installer.destinationDirectory = target.string();

        ASSERT_TRUE(installer.UnpackArchive(archive.string())) << toDestination;
        EXPECT_EQ(ReadFile(target / "bin" / "tool"), "#!/bin/sh\necho tool\n");
        // 0750 differs from the 0755 a new folder gets under the common umask 022, so it shows
        // that the mode came from the archive.
        EXPECT_EQ(ModeOf(target / "bin"), 0750u);
        EXPECT_EQ(ModeOf(target / "bin" / "tool"), 0755u) << "programs in a release stay executable";
        EXPECT_EQ(ModeOf(target / "bin" / "data.txt"), 0644u);
        EXPECT_EQ(ModeOf(target / "suid"), 0755u) << "never set-user-id";
        // symlink_status looks at the entry itself. A check that follows links would also accept a
        // real link to /etc/passwd.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target / "link"))) << "links stay plain files";
        EXPECT_EQ(ReadFile(target / "link"), "/etc/passwd");
        EXPECT_EQ(ReadFile(target / "dos.txt"), "no unix mode");
    }
}

TEST(UnpackArchive, RefusedEntriesMakeItFailAndNothingLandsOutside) {
    TempDir dir;
    const fs::path target = dir / "target";
    const fs::path outside = dir / "outside";
    fs::create_directories(target);
    fs::create_directories(outside);
    const std::string absolute = (outside / "abs.txt").string();
    // The good entry comes first and the refused one second, which is why the loop takes the name
    // from archives[i][1].
    const std::vector<std::vector<Velmora::TestSupport::ZipEntry>> archives = {
        {{"ok.txt", "ok", 0100644}, {"../outside/up.txt", "bad", 0100644}},
        {{"ok.txt", "ok", 0100644}, {absolute, "bad", 0100644}},
        {{"ok.txt", "ok", 0100644}, {"a/../../outside/mid.txt", "bad", 0100644}},
        {{"ok.txt", "ok", 0100644}, {"~/tilde.txt", "bad", 0100644}},
    };
    for (std::size_t i = 0; i < archives.size(); ++i) {
        LogCapture capture;
        const fs::path archive = dir / ("evil" + std::to_string(i) + ".zip");
        WriteFile(archive, MakeZip(archives[i]));
        Installer installer;
        installer.destinationDirectory = target.string();
        EXPECT_FALSE(installer.UnpackArchive(archive.string())) << archives[i][1].name;
        EXPECT_TRUE(capture.Contains("Refused archive entry " + archives[i][1].name)) << capture.All();
        // The entry before the refused one is still unpacked, so a false result does not mean an
        // untouched target.
        EXPECT_EQ(ReadFile(target / "ok.txt"), "ok");
    }
    EXPECT_TRUE(Tree(outside).empty());
    // The target is shared by the four archives, so this also shows that no folder named "a" or
    // "~" was left in it.
    EXPECT_EQ(Tree(target), (std::set<std::string>{"ok.txt"}));

    // Through the install step the refusal is the state "error".
    Installer installer;
    installer.installerPath = dir / "evil0.zip";
    installer.destinationDirectory = target.string();
    installer.state = ProductState::InstallInProgress;
    installer.Run();
    EXPECT_EQ(installer.state, ProductState::Error);
}

TEST(UnpackArchive, FolderEntryLeadingOutsideStopsTheInstall) {
    TempDir dir;
    const fs::path target = dir / "target";
    fs::create_directories(target);
    Installer installer;
    installer.installerPath = target / "evil.zip";
    // With no destination set, unpacking starts in `target`, so "../evil/" would create dir/evil,
    // the path checked at the end.
    WriteFile(installer.installerPath, MakeZip({{"ok.txt", "ok", 0100644}, {"../evil/", "", 040755},
                                                 {"after.txt", "a", 0100644}}));
    installer.state = ProductState::InstallInProgress;
    LogCapture capture;
    installer.Run();
    // The extractor throws here: the error is logged and the record keeps its state.
    EXPECT_EQ(installer.state, ProductState::InstallInProgress);
    EXPECT_TRUE(capture.Contains("Failed to run installer: ")) << capture.All();
    EXPECT_FALSE(fs::exists(dir / "evil"));
}

TEST(UnpackArchive, ArchivesThatDoNotOpenOrParse) {
    TempDir dir;
    Installer installer;
    EXPECT_FALSE(installer.UnpackArchive((dir / "missing.zip").string()));

    // Through Run: a damaged archive is logged as a failed install, nothing is unpacked.
    installer.installerPath = dir / "broken.zip";
    WriteFile(installer.installerPath, "PK\x03\x04 this is not really an archive");
    installer.state = ProductState::InstallInProgress;
    LogCapture capture;
    installer.Run();
    // Only success is ruled out here; the test leaves open which other state a damaged archive
    // ends in.
    EXPECT_NE(installer.state, ProductState::InstallComplete);
    EXPECT_EQ(Tree(dir.Path()), (std::set<std::string>{"broken.zip"}));
}

TEST(InstallerRun, ConfirmFileExtensionMakesAnyNameAnArchive) {
    TempDir dir;
    Installer installer;
    installer.installerPath = dir / "Release.ZIP";
    // The archive has no entry for "app/" itself, so the folder has to come from the path of the
    // file.
    WriteFile(installer.installerPath, MakeZip({{"app/readme.txt", "hi", 0100644}}));
    // The confirm file supplies ".zip" for an installer whose own name ends in ".ZIP", and it must
    // be there before Run.
    installer.WriteConfirmFile("", ".zip");
    installer.state = ProductState::InstallInProgress;
    installer.Run();
    EXPECT_EQ(installer.state, ProductState::InstallComplete);
    EXPECT_EQ(ReadFile(dir / "app" / "readme.txt"), "hi");
}
