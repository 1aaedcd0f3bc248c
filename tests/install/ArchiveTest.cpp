// ZIP installs: folders and permissions kept, entries that would land outside the target or go
// through a planted link refused, archives past the unpack bounds refused, every failure "error".

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "download/FileChecksum.h"
#include "install/Installer.h"
#include "install/ZipExtractor.h"
#include "support/InstallTestSupport.h"
#include "support/TestEnvironment.h"

using namespace Velmora::UpdateManager;
using Velmora::TestSupport::LogCapture;
using Velmora::TestSupport::MakeZip;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WriteFile;
namespace fs = boost::filesystem;

namespace {

unsigned ModeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// Every entry below `root`, as relative paths.
std::set<std::string> Tree(const fs::path& root) {
    std::set<std::string> names;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        names.insert(it->path().lexically_relative(root).generic_string());
    }
    return names;
}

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
        const fs::path target = toDestination ? dir / "dest" / "sub" : dir.Path();
        if (toDestination) installer.destinationDirectory = target.string();

        ASSERT_TRUE(installer.UnpackArchive(archive.string())) << toDestination;
        EXPECT_EQ(ReadFile(target / "bin" / "tool"), "#!/bin/sh\necho tool\n");
        EXPECT_EQ(ModeOf(target / "bin"), 0750u);
        EXPECT_EQ(ModeOf(target / "bin" / "tool"), 0755u) << "programs in a release stay executable";
        EXPECT_EQ(ModeOf(target / "bin" / "data.txt"), 0644u);
        EXPECT_EQ(ModeOf(target / "suid"), 0755u) << "never set-user-id";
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
        EXPECT_EQ(ReadFile(target / "ok.txt"), "ok");
    }
    EXPECT_TRUE(Tree(outside).empty());
    EXPECT_EQ(Tree(target), (std::set<std::string>{"ok.txt"}));

    // Through the install step the refusal is the state "error".
    Installer installer;
    installer.installerPath = dir / "evil0.zip";
    installer.destinationDirectory = target.string();
    installer.WriteConfirmFile("", "");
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
    WriteFile(installer.installerPath, MakeZip({{"ok.txt", "ok", 0100644}, {"../evil/", "", 040755},
                                                 {"after.txt", "a", 0100644}}));
    installer.WriteConfirmFile("", "");
    installer.state = ProductState::InstallInProgress;
    LogCapture capture;
    installer.Run();
    // A failed install ends in "error" (the window then offers the interactive run); it used to
    // stay "install in progress" for ever.
    EXPECT_EQ(installer.state, ProductState::Error);
    EXPECT_TRUE(capture.Contains("Refused archive entry ../evil/")) << capture.All();
    EXPECT_FALSE(fs::exists(dir / "evil"));
    EXPECT_EQ(ReadFile(target / "after.txt"), "a");
}

TEST(UnpackArchive, ArchivesThatDoNotOpenOrParse) {
    TempDir dir;
    Installer installer;
    EXPECT_FALSE(installer.UnpackArchive((dir / "missing.zip").string()));

    // Through Run: a damaged archive is logged as a failed install, nothing is unpacked.
    installer.installerPath = dir / "broken.zip";
    WriteFile(installer.installerPath, "PK\x03\x04 this is not really an archive");
    installer.WriteConfirmFile("", "");
    installer.state = ProductState::InstallInProgress;
    LogCapture capture;
    installer.Run();
    EXPECT_EQ(installer.state, ProductState::Error);
    EXPECT_EQ(Tree(dir.Path()), (std::set<std::string>{"broken.zip", "broken.zip.confirm"}));
}

TEST(InstallerRun, ConfirmFileExtensionMakesAnyNameAnArchive) {
    TempDir dir;
    Installer installer;
    installer.installerPath = dir / "Release.ZIP";
    WriteFile(installer.installerPath, MakeZip({{"app/readme.txt", "hi", 0100644}}));
    installer.WriteConfirmFile("", ".zip");
    installer.state = ProductState::InstallInProgress;
    installer.Run();
    EXPECT_EQ(installer.state, ProductState::InstallComplete);
    EXPECT_EQ(ReadFile(dir / "app" / "readme.txt"), "hi");
}

TEST(InstallerRun, TheCheckedBytesDecideBetweenRunningAndUnpacking) {
    // A Content-Disposition name from the server can put ".zip" into a confirm file: it unpacks
    // only what is a ZIP archive; a name that says ".zip" over other bytes fails without running.
    struct Case {
        const char* name;
        const char* file;
        bool zipBytes;
        const char* confirmExtension;  // as the confirm file states it
        std::int32_t state;
        bool ran;
        bool unpacked;
    };
    const Case cases[] = {
        {"installer, disposition said x.zip", "Setup.sh", false, ".zip", ProductState::InstallComplete, true, false},
        {"installer named .zip", "Release.zip", false, ".zip", ProductState::Error, false, false},
        {"archive named .zip", "Release.zip", true, ".zip", ProductState::InstallComplete, false, true},
        {"archive, disposition said x.zip", "download", true, ".zip", ProductState::InstallComplete, false, true},
        {"archive named .sh", "Setup.sh", true, ".sh", ProductState::Error, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path marker = dir / "ran.txt";
        const std::string bytes = c.zipBytes ? MakeZip({{"app/readme.txt", "hi", 0100644}})
                                             : "#!/bin/sh\ntouch '" + marker.string() + "'\n";
        Installer installer;
        installer.installerPath = dir / c.file;
        WriteFile(installer.installerPath, bytes);
        installer.verifiedFile = std::make_shared<const VerifiedFile>(
            ::open(installer.installerPath.c_str(), O_RDONLY | O_CLOEXEC), static_cast<std::int64_t>(bytes.size()),
            ComputeFileChecksum(installer.installerPath), "");
        installer.WriteConfirmFile("", c.confirmExtension);
        installer.state = ProductState::InstallInProgress;
        LogCapture capture;
        installer.Run();
        EXPECT_EQ(installer.state, c.state) << capture.All();
        EXPECT_EQ(fs::exists(marker), c.ran);
        EXPECT_EQ(fs::exists(dir / "app" / "readme.txt"), c.unpacked);
    }
}

TEST(InstallerRun, ArchiveOutcomesAndBounds) {
    using Velmora::TestSupport::ZipEntry;
    struct Case {
        const char* name;
        std::string archive;
        const char* plantedLink;  // a link to the victim folder planted in the target, or nullptr
        std::int32_t state;
        const char* unpacked;     // a file the install must have written (relative), or nullptr
    };
    std::vector<ZipEntry> tooMany;
    for (int i = 0; i <= 100000; ++i) tooMany.push_back({"f" + std::to_string(i), "", 0100644});
    // 80 MiB of zeros deflate to some 80 KB: far past 100 × the archive's size + 64 MiB.
    const std::string zeros(80u << 20, '\0');
    const Case cases[] = {
        {"empty file", "", nullptr, ProductState::Error, nullptr},
        {"not a ZIP", "MZ\x90\x00 an executable, or anything else, named .zip", nullptr, ProductState::Error, nullptr},
        {"no entry", MakeZip({}), nullptr, ProductState::Error, nullptr},
        {"folder entry leading out", MakeZip({{"../d/", "", 040755}, {"ok.txt", "ok", 0100644}}), nullptr,
         ProductState::Error, "ok.txt"},
        {"through a planted folder link", MakeZip({{"sub/file.txt", "evil", 0100644}, {"sub/new.txt", "x", 0100644}}),
         "sub", ProductState::Error, nullptr},
        {"over a planted file link", MakeZip({{"file.txt", "replaced", 0100644}}), "file.txt",
         ProductState::InstallComplete, "file.txt"},
        {"valid", MakeZip({{"app/", "", 040755}, {"app/run", "#!/bin/sh\n", 0100755, true}}), nullptr,
         ProductState::InstallComplete, "app/run"},
        {"too many entries", MakeZip(tooMany), nullptr, ProductState::Error, nullptr},
        {"too many bytes", MakeZip({{"zeros", zeros, 0100644, true}}), nullptr, ProductState::Error, nullptr},
        {"more bytes than stated", MakeZip({{"small", zeros.substr(0, 1 << 20), 0100644, true, 1000}}), nullptr,
         ProductState::Error, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path victim = dir / "victim";
        fs::create_directories(victim);
        WriteFile(victim / "file.txt", "precious");
        const fs::path downloads = dir / "Downloads";
        fs::create_directories(downloads);
        if (c.plantedLink != nullptr) {
            const std::string planted = c.plantedLink;
            fs::create_symlink(planted == "sub" ? victim : victim / "file.txt", downloads / planted);
        }
        Installer installer;
        installer.installerPath = downloads / "Release.zip";
        WriteFile(installer.installerPath, c.archive);
        // As the manager hands it over: the download held open once it passed its checks.
        installer.verifiedFile = std::make_shared<const VerifiedFile>(
            ::open(installer.installerPath.c_str(), O_RDONLY | O_CLOEXEC), static_cast<std::int64_t>(c.archive.size()),
            ComputeFileChecksum(installer.installerPath), "");
        installer.WriteConfirmFile("", "");
        installer.state = ProductState::InstallInProgress;
        LogCapture capture;
        installer.Run();

        EXPECT_EQ(installer.state, c.state) << capture.All();
        EXPECT_EQ(Tree(victim), (std::set<std::string>{"file.txt"}));
        EXPECT_EQ(ReadFile(victim / "file.txt"), "precious");
        if (c.unpacked != nullptr) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(downloads / c.unpacked)));
        } else {
            // Nothing was written but what lay there before (the archive, its confirm file, a link).
            for (const auto& name : Tree(downloads)) {
                EXPECT_TRUE(name == "Release.zip" || name == "Release.zip.confirm" ||
                            (c.plantedLink != nullptr && name == c.plantedLink))
                    << name;
            }
        }
    }
}

TEST(ExtractZip, ArchiveInMemoryWithTheCallersLimits) {
    const std::string archive = MakeZip({{"a/", "", 040755}, {"a/one.txt", "1", 0100644}, {"two.txt", "22", 0100600}});
    struct Case {
        const char* name;
        ZipLimits limits;
        bool extracted;
    };
    const Case cases[] = {
        {"default limits", ZipLimits(), true},
        {"entries at the limit", ZipLimits{3, 0, 3}, true},
        {"one entry too many", ZipLimits{2, 100, 1 << 20}, false},
        {"one byte too many", ZipLimits{3, 0, 2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        LogCapture capture;
        EXPECT_EQ(ExtractZip(archive.data(), archive.size(), (dir / "out").string(), c.limits), c.extracted);
        if (c.extracted) {
            EXPECT_EQ(ReadFile(dir / "out" / "a" / "one.txt"), "1");
            EXPECT_EQ(ModeOf(dir / "out" / "two.txt"), 0600u);
        } else {
            EXPECT_TRUE(!fs::exists(dir / "out") || Tree(dir / "out").empty()) << "nothing is written";
        }
    }
}
