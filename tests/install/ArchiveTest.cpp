// ZIP installs: a release beside its archive goes into a new folder of its own and leaves the
// user's files there as they were; folders and permissions kept on what the updater made, entries
// that would land outside the target or go through a planted link refused, archives past the
// unpack bounds refused, every failure "error" (and nothing half-unpacked left beside the archive).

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
        const fs::path target = toDestination ? dir / "dest" / "sub" : dir / "release";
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
    EXPECT_FALSE(fs::exists(target / "evil")) << "half a release is not left looking like one";
    EXPECT_EQ(Tree(target), (std::set<std::string>{"evil.zip", "evil.zip.confirm"}));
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
    EXPECT_EQ(ReadFile(dir / "Release" / "app" / "readme.txt"), "hi");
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
        const char* unpackedInto;  // the new folder, or nullptr
    };
    const Case cases[] = {
        {"installer, disposition said x.zip", "Setup.sh", false, ".zip", ProductState::InstallComplete, true, nullptr},
        {"installer named .zip", "Release.zip", false, ".zip", ProductState::Error, false, nullptr},
        {"archive named .zip", "Release.zip", true, ".zip", ProductState::InstallComplete, false, "Release"},
        // The archive itself holds the name: the folder takes the next.
        {"archive, disposition said x.zip", "download", true, ".zip", ProductState::InstallComplete, false,
         "download (1)"},
        {"archive named .sh", "Setup.sh", true, ".sh", ProductState::Error, false, nullptr},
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
            Velmora::Platform::FileHandle(::open(installer.installerPath.c_str(), O_RDONLY | O_CLOEXEC)),
            static_cast<std::int64_t>(bytes.size()),
            ComputeFileChecksum(installer.installerPath), "");
        installer.WriteConfirmFile("", c.confirmExtension);
        installer.state = ProductState::InstallInProgress;
        LogCapture capture;
        installer.Run();
        EXPECT_EQ(installer.state, c.state) << capture.All();
        EXPECT_EQ(fs::exists(marker), c.ran);
        if (c.unpackedInto != nullptr) {
            EXPECT_EQ(ReadFile(dir / c.unpackedInto / "app" / "readme.txt"), "hi");
        } else {
            for (const auto& name : Tree(dir.Path())) EXPECT_EQ(name.find("readme"), std::string::npos) << name;
        }
    }
}

TEST(InstallerRun, ArchiveOutcomesAndBounds) {
    using Velmora::TestSupport::ZipEntry;
    struct Case {
        const char* name;
        std::string archive;
        const char* plantedLink;  // a link to the victim (folder "sub", else its file) in Downloads, or nullptr
        bool callersFolder;       // unpacked into Downloads itself, as a destination the caller named
        std::int32_t state;
        const char* unpacked;     // a file the install must have written (relative to Downloads), or nullptr
    };
    std::vector<ZipEntry> tooMany;
    for (int i = 0; i <= 100000; ++i) tooMany.push_back({"f" + std::to_string(i), "", 0100644});
    // 80 MiB of zeros deflate to some 80 KB: far past 100 × the archive's size + 64 MiB.
    const std::string zeros(80u << 20, '\0');
    const std::string subFiles = MakeZip({{"sub/file.txt", "evil", 0100644}, {"sub/new.txt", "x", 0100644}});
    const Case cases[] = {
        {"empty file", "", nullptr, false, ProductState::Error, nullptr},
        {"not a ZIP", "MZ\x90\x00 an executable, or anything else, named .zip", nullptr, false, ProductState::Error,
         nullptr},
        {"no entry", MakeZip({}), nullptr, false, ProductState::Error, nullptr},
        {"folder entry leading out", MakeZip({{"../d/", "", 040755}, {"ok.txt", "ok", 0100644}}), nullptr, false,
         ProductState::Error, nullptr},
        {"a link at the new folder's name", subFiles, "Release", false, ProductState::InstallComplete,
         "Release (1)/sub/file.txt"},
        {"the caller's folder, through a planted folder link", subFiles, "sub", true, ProductState::Error, nullptr},
        {"the caller's folder, over a planted file link", MakeZip({{"file.txt", "replaced", 0100644}}), "file.txt",
         true, ProductState::InstallComplete, "file.txt"},
        {"valid", MakeZip({{"app/", "", 040755}, {"app/run", "#!/bin/sh\n", 0100755, true}}), nullptr, false,
         ProductState::InstallComplete, "Release/app/run"},
        {"too many entries", MakeZip(tooMany), nullptr, false, ProductState::Error, nullptr},
        {"too many bytes", MakeZip({{"zeros", zeros, 0100644, true}}), nullptr, false, ProductState::Error, nullptr},
        {"more bytes than stated", MakeZip({{"small", zeros.substr(0, 1 << 20), 0100644, true, 1000}}), nullptr,
         false, ProductState::Error, nullptr},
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
            fs::create_symlink(planted == "file.txt" ? victim / "file.txt" : victim, downloads / planted);
        }
        Installer installer;
        installer.installerPath = downloads / "Release.zip";
        if (c.callersFolder) installer.destinationDirectory = downloads.string();
        WriteFile(installer.installerPath, c.archive);
        // As the manager hands it over: the download held open once it passed its checks.
        installer.verifiedFile = std::make_shared<const VerifiedFile>(
            Velmora::Platform::FileHandle(::open(installer.installerPath.c_str(), O_RDONLY | O_CLOEXEC)),
            static_cast<std::int64_t>(c.archive.size()),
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

// A release beside the user's own files: a document and a private folder of the same names as
// the archive's entries, one of the names hard-linked to a file elsewhere, and files of the user's
// at the folder's first names. The archive goes into the first free folder name; nothing of the
// user's changes, not even a mode.
TEST(InstallerRun, AReleaseBesideTheUsersFilesGoesIntoANewFolderOfItsOwn) {
    struct Case {
        const char* what;
        std::vector<std::string> takenNames;  // made by the user in Downloads before the install
        const char* folder;                   // where the release must land
    };
    const Case cases[] = {
        {"nothing at the archive's name", {}, "Product-2.0"},
        {"a file and a folder link at the first names", {"Product-2.0", "Product-2.0 (1)"}, "Product-2.0 (2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path downloads = dir / "Downloads";
        const fs::path documents = dir / "Documents";
        fs::create_directories(downloads / "Photos");
        fs::create_directories(documents);
        WriteFile(documents / "thesis.pdf", "my thesis");
        fs::create_hard_link(documents / "thesis.pdf", downloads / "thesis.pdf");
        WriteFile(downloads / "Photos" / "holiday.jpg", "jpeg");
        ASSERT_EQ(::chmod((downloads / "Photos").c_str(), 0700), 0);
        for (std::size_t i = 0; i < c.takenNames.size(); ++i) {
            if (i == 0) {
                WriteFile(downloads / c.takenNames[i], "the user's own");
            } else {
                fs::create_directory_symlink(documents, downloads / c.takenNames[i]);
            }
        }
        const std::string archive = MakeZip({{"thesis.pdf", "release notes", 0100644},
                                             {"Photos/", "", 040777},
                                             {"Photos/new.jpg", "png", 0100644},
                                             {"bin/tool", "#!/bin/sh\n", 0100755}});
        Installer installer;
        installer.installerPath = downloads / "Product-2.0.zip";
        WriteFile(installer.installerPath, archive);
        installer.WriteConfirmFile("", "");
        installer.state = ProductState::InstallInProgress;
        LogCapture capture({"install"});
        installer.Run();
        ASSERT_EQ(installer.state, ProductState::InstallComplete) << capture.All();

        // The user's files: as they were.
        EXPECT_EQ(ReadFile(downloads / "thesis.pdf"), "my thesis");
        EXPECT_EQ(fs::hard_link_count(documents / "thesis.pdf"), 2u) << "the hard-linked name was replaced";
        EXPECT_EQ(ModeOf(downloads / "Photos"), 0700u) << "the archive's folder mode reached the user's folder";
        EXPECT_EQ(Tree(downloads / "Photos"), (std::set<std::string>{"holiday.jpg"}));
        EXPECT_EQ(Tree(documents), (std::set<std::string>{"thesis.pdf"}));
        if (!c.takenNames.empty()) {
            EXPECT_EQ(ReadFile(downloads / c.takenNames[0]), "the user's own");
        }
        // The release: in a folder of its own, with the archive's modes on what the updater made.
        const fs::path folder = downloads / c.folder;
        EXPECT_EQ(Tree(folder), (std::set<std::string>{"thesis.pdf", "Photos", "Photos/new.jpg", "bin", "bin/tool"}));
        EXPECT_EQ(ReadFile(folder / "thesis.pdf"), "release notes");
        EXPECT_EQ(ModeOf(folder / "Photos"), 0777u);
        EXPECT_EQ(ModeOf(folder / "bin" / "tool"), 0755u);
        EXPECT_TRUE(capture.Contains("Unpacked " + installer.installerPath.string() + " into " + folder.string()))
            << capture.All();
    }
}

// In a folder of its own, the updater makes every entry: an archive that names a file twice, or a
// file and then a folder of the same name, fails rather than replace what it unpacked, and the
// failure takes the folder away again.
TEST(InstallerRun, AnArchiveThatNamesAnEntryTwiceLeavesNoFolderBehind) {
    for (const auto& entries : std::vector<std::vector<Velmora::TestSupport::ZipEntry>>{
             {{"a.txt", "one", 0100644}, {"a.txt", "two", 0100644}},
             {{"a", "file", 0100644}, {"a/b.txt", "below", 0100644}},
         }) {
        TempDir dir;
        Installer installer;
        installer.installerPath = dir / "Twice.zip";
        WriteFile(installer.installerPath, MakeZip(entries));
        installer.WriteConfirmFile("", "");
        installer.state = ProductState::InstallInProgress;
        LogCapture capture;
        installer.Run();
        EXPECT_EQ(installer.state, ProductState::Error) << capture.All();
        EXPECT_TRUE(capture.Contains("Refused archive entry " + entries[1].name)) << capture.All();
        EXPECT_EQ(Tree(dir.Path()), (std::set<std::string>{"Twice.zip", "Twice.zip.confirm"}));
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
