// Installer runs (real child processes started without a shell), confirm files and the state
// computed from the download folder, where only the updater's own files count.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <fstream>
#include <thread>

#include "common/Log.h"
#include "download/BaseCache.h"
#include "download/FileChecksum.h"
#include "install/ConfirmFile.h"
#include "install/Installer.h"
#include "platform/Process.h"
#include "support/InstallTestSupport.h"
#include "support/OwnDownload.h"
#include "support/TestBytes.h"
#include "support/TestEnvironment.h"

using namespace Velmora::UpdateManager;
using Velmora::TestSupport::FileText;
using Velmora::TestSupport::LogCapture;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::RecordingScript;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WriteFile;
using Velmora::TestSupport::RecordOwnFile;
using Velmora::TestSupport::WriteOwnFile;
using Velmora::TestSupport::WriteScript;
namespace fs = boost::filesystem;

namespace {

// The file held open as the downloader hands it over once it passed its checks.
std::shared_ptr<const VerifiedFile> HoldVerified(const fs::path& path) {
    // Opened read-only, and close-on-exec keeps the descriptor out of the installers the tests
    // start. It stays bound to this file even if the path later names another one, which is what
    // the swap tests depend on.
    Velmora::Platform::FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return std::make_shared<const VerifiedFile>(std::move(file), static_cast<std::int64_t>(fs::file_size(path)),
                                                ComputeFileChecksum(path), "");
}

// Uses lstat, so a symbolic link reports its own mode and not its target's. The mask drops the
// file type and keeps the permission bits; a missing file gives 0.
unsigned ModeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// An installer record for `name` in `dir`, with a record of its own download there.
Installer InstallerIn(const TempDir& dir, const std::string& name) {
    // Files count as the updater's own only through the record at downloadRecord, so it lies in
    // the test's folder. Tests that need a checksum or size in the release set it afterwards.
    Installer installer;
    installer.installerPath = dir / name;
    installer.downloadRecord = (dir / "record.json").string();
    installer.release = DownloadRelease{"2.0", 0, "", ""};
    return installer;
}

}  // namespace

// The script writes down the path and the arguments it was started with, so each case compares two
// views of one run: the single command line in the log and the separate arguments the child
// received.
TEST(RunInstaller, CommandLineQuotingAndChildArguments) {
    TempDir dir;
    const fs::path record = dir / "args.txt";
    // The space in the file name makes the quotes matter: split at spaces, the path would break in
    // two.
    const std::string path = WriteScript(dir / "Setup 1.exe", RecordingScript(record)).string();
    struct Case {
        std::string path;
        bool silent;
        std::string extra;
        std::string commandLine;   // logged, as a Windows child would receive it
        std::string childSees;     // what our child actually got
    };
    // The double space in the extra arguments survives in the logged line, yet the child gets
    // /DIR=x and /LOG as two arguments with no empty one between. The last two cases pass a path
    // already in quotes and one with only the opening quote; both end up quoted exactly once, and
    // the child sees the bare path.
    const Case cases[] = {
        {path, false, "", "\"" + path + "\"", path + "\n"},
        {path, true, "", "\"" + path + "\" /VERYSILENT", path + "\n[/VERYSILENT]\n"},
        {path, true, "/DIR=x  /LOG", "\"" + path + "\" /VERYSILENT /DIR=x  /LOG",
         path + "\n[/VERYSILENT]\n[/DIR=x]\n[/LOG]\n"},
        {path, false, "one", "\"" + path + "\" one", path + "\n[one]\n"},
        {"\"" + path + "\"", false, "", "\"" + path + "\"", path + "\n"},
        {"\"" + path, false, "", "\"" + path + "\"", path + "\n"},
    };
    for (const auto& c : cases) {
        LogCapture capture({"install"});
        // Without this a child that never started could pass on the record of the case before.
        fs::remove(record);
        Installer installer;
        installer.extraArguments = c.extra;
        EXPECT_TRUE(installer.RunInstaller(c.path, c.silent)) << c.commandLine;
        EXPECT_TRUE(capture.Contains("Command line: " + c.commandLine + "\n")) << capture.All();
        // This line shows the path as it was passed in, including any quotes, unlike the command
        // line.
        EXPECT_TRUE(capture.Contains(std::string("Open") + (c.silent ? " silent" : "") + " installer " + c.path));
        EXPECT_EQ(ReadFile(record), c.childSees) << c.commandLine;
        EXPECT_TRUE(installer.extraArguments.empty()) << "extra arguments are used once";
    }
}

TEST(RunInstaller, ExitCodeDecidesAndFailuresToStartCountAsFailure) {
    TempDir dir;
    Installer installer;
    EXPECT_TRUE(installer.RunInstaller(WriteScript(dir / "ok.sh", "exit 0").string(), true));
    EXPECT_FALSE(installer.RunInstaller(WriteScript(dir / "bad.sh", "exit 2").string(), true));
    // The shell sends the signal to itself, so it ends without an exit code of its own; that must
    // not be mistaken for success.
    EXPECT_FALSE(installer.RunInstaller(WriteScript(dir / "killed.sh", "kill -TERM $$").string(), true));
    EXPECT_FALSE(installer.RunInstaller((dir / "missing.exe").string(), true));
    // A file that is no program at all cannot be started.
    WriteFile(dir / "data.exe", "MZ not for this system");
    EXPECT_FALSE(installer.RunInstaller((dir / "data.exe").string(), true));
}

TEST(RunUninstaller, SilentFlagAndExitCode) {
    TempDir dir;
    LogCapture capture({"install"});
    const fs::path record = dir / "args.txt";
    const std::string path = WriteScript(dir / "uninst.sh", RecordingScript(record) + "; exit 0").string();
    // RunUninstaller is given a program that can already be executed, and WriteScript leaves the
    // execute bit off, so the test sets it.
    ASSERT_TRUE(Velmora::Platform::AddOwnerExecutePermission(path));
    EXPECT_TRUE(RunUninstaller(path, true));
    EXPECT_EQ(ReadFile(record), path + "\n[/VERYSILENT]\n");
    EXPECT_TRUE(capture.Contains("Open silent uninstaller " + path));
    EXPECT_FALSE(RunUninstaller((dir / "missing").string(), false));
}

TEST(InstallerRun, StatesFromTheOutcome) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* body;  // nullptr: no installer file
        std::int32_t state;
    };
    // Only an installer that ran and failed gives Error. One that is missing gives UpdateNeeded,
    // since a new download can cure that.
    const Case cases[] = {
        {"ok.exe", "exit 0", ProductState::InstallComplete},
        {"fails.exe", "exit 1", ProductState::Error},
        {"gone.exe", nullptr, ProductState::UpdateNeeded},
        // An upper-case ZIP extension is no archive to us: the file runs as a program.
        {"Setup.ZIP", "exit 0", ProductState::InstallComplete},
    };
    for (const auto& c : cases) {
        LogCapture capture({"install"});
        Installer installer;
        installer.installerPath = dir / c.name;
        if (c.body != nullptr) {
            WriteScript(installer.installerPath, c.body);
            // Run refuses an installer that no confirm file vouches for. It is written after the
            // script because its size and checksum are taken from the file.
            installer.WriteConfirmFile("", "");
        }
        installer.state = ProductState::InstallInProgress;
        installer.silent = true;
        installer.extraArguments = "/X";
        installer.Run();
        EXPECT_EQ(installer.state, c.state) << c.name;
        // The progress is back at -1 after each outcome, whether the installer succeeded, failed
        // or never ran.
        EXPECT_EQ(installer.installProgress.load(), -1.0);
        EXPECT_TRUE(capture.Contains("Run " + installer.installerPath.string() + " /X")) << capture.All();
        if (c.body == nullptr) {
            EXPECT_TRUE(capture.Contains(installer.installerPath.string() + " does not exist"));
        }
    }
}

TEST(ConfirmFile, WrittenInTheJsonWriterLayout) {
    TempDir dir;
    Installer installer;
    installer.installerPath = dir / "Setup.exe";
    WriteFile(installer.installerPath, "hello");
    EXPECT_EQ(installer.ConfirmPath(), dir / "Setup.exe.confirm");

    // Empty arguments mean that the values come from the installer itself: "hello" has 5 bytes,
    // the checksum is their MD5, and .exe is taken from the path. The size is written as a string,
    // not as a JSON number.
    installer.WriteConfirmFile("", "");
    EXPECT_EQ(ReadFile(installer.ConfirmPath()),
              "{\n    \"size\": \"5\",\n    \"checksum\": \"5d41402abc4b2a76b9719d911017c592\",\n"
              "    \"extension\": \".exe\"\n}\n");

    // Never over an entry at its name: one of ours goes with its installer first.
    EXPECT_THROW(installer.WriteConfirmFile("", ""), boost::property_tree::ptree_error);
    fs::remove(installer.ConfirmPath());
    // Values that are passed in are written as they stand, without a check against the file; only
    // the size is still measured.
    installer.WriteConfirmFile("0123456789abcdef0123456789abcdef", ".zip");
    EXPECT_EQ(ReadFile(installer.ConfirmPath()),
              "{\n    \"size\": \"5\",\n    \"checksum\": \"0123456789abcdef0123456789abcdef\",\n"
              "    \"extension\": \".zip\"\n}\n");

    // A folder that cannot be written to is reported with the same exception type as a name
    // already taken.
    installer.installerPath = dir / "no-such-folder" / "Setup.exe";
    EXPECT_THROW(installer.WriteConfirmFile("", ""), boost::property_tree::ptree_error);
}

TEST(UpdateStatus, VersionsDecideBeforeTheFolderIsRead) {
    TempDir dir;
    struct Case {
        const char* local;
        const char* latest;
        std::int32_t state;
    };
    // A latest version of 0.0 or one that is unknown says nothing, so the state is Unknown.
    // Missing fields count as zero, which makes 2.0 equal to 2.0.0.0. In 1.6.2 against 1.6.10 the
    // last fields compare as 2 < 10, where a text comparison would put 1.6.10 first. A newer local
    // version is up to date as well.
    const Case cases[] = {
        {"1.0", "0.0", ProductState::Unknown},
        {"1.0", "unknown", ProductState::Unknown},
        {"2.0", "2.0.0.0", ProductState::UpToDate},
        {"2.1", "2.0", ProductState::UpToDate},
        {"1.6.2", "1.6.10", ProductState::UpdateNeeded},  // fields compare as numbers
        {"0.0", "1.0", ProductState::UpdateNeeded},
    };
    for (const auto& c : cases) {
        Installer installer;
        installer.installerPath = dir / "Setup.exe";
        // Stale values on purpose: each call must replace the state and reset the byte count, even
        // when the versions alone settle the result.
        installer.state = ProductState::Error;
        installer.bytesOnDisk = 7;
        installer.UpdateStatus(c.local, c.latest);
        EXPECT_EQ(installer.state, c.state) << c.local << " vs " << c.latest;
        EXPECT_EQ(installer.bytesOnDisk, 0);
    }
    Installer installer;
    installer.installerPath = dir / "Setup.exe";
    // A field that is no number is an error for the caller to handle and does not quietly become
    // Unknown.
    EXPECT_THROW(installer.UpdateStatus("1.x", "2.0"), boost::bad_lexical_cast);
}

TEST(UpdateStatus, ConfirmFileStates) {
    // One folder before and after UpdateStatus. `ours` decides whether a download record names the
    // file, and `partial` picks its name; together they separate a resumable download from a
    // finished installer and from a user's file.
    struct Case {
        const char* name;
        std::int64_t fileSize;         // -1: no installer file
        bool ours;                     // the installer file (or partial file) is the updater's own
        bool partial;                  // the file is the partial download (Setup.exe.part)
        const char* confirm;           // nullptr: no confirm file
        std::int32_t before;
        std::int32_t after;
        std::int64_t bytesOnDisk;
        bool confirmKept;
        const char* logged;            // a log line that must appear, or ""
    };
    // Available needs an own installer and a confirm file with the same size above zero. 3 GB is
    // 3221225472 bytes, more than a signed 32-bit size can hold. In "no installer" a missing file
    // has size 0 just as the confirm file says, so equal sizes alone must not count. A confirm
    // file that fails to vouch for an own installer is removed, but one beside a user's file
    // stays. DownloadInterrupted and DownloadInProgress survive the call, and a running download
    // reports 0 bytes here.
    const Case cases[] = {
        {"matching", 1234, true, false, R"({"size": "1234", "checksum": "x", "extension": ".exe"})",
         ProductState::Unknown, ProductState::InstallerAvailable, 0, true, ""},
        {"numeric size", 1234, true, false, R"({"size": 1234})", ProductState::Unknown,
         ProductState::InstallerAvailable, 0, true, ""},
        {"three gigabytes", 3LL * 1024 * 1024 * 1024, true, false, R"({"size": "3221225472"})", ProductState::Unknown,
         ProductState::InstallerAvailable, 0, true, ""},
        // The installer without a confirm file that vouches for it is downloaded again (from
        // byte 0: it lies under its final name, nothing of it is resumed).
        {"zero size", 0, true, false, R"({"size": "0"})", ProductState::Unknown, ProductState::DownloadPaused, 0, false,
         ""},
        {"wrong size", 1234, true, false, R"({"size": "1000"})", ProductState::Unknown, ProductState::DownloadPaused, 0,
         false, ""},
        {"size not a number", 1234, true, false, R"({"size": "big"})", ProductState::Unknown,
         ProductState::DownloadPaused, 0, false, ""},
        {"invalid json", 1234, true, false, "{\"size\": ", ProductState::Unknown, ProductState::DownloadPaused, 0,
         false, "Error reading confirm file "},
        {"no confirm", 500, true, false, nullptr, ProductState::Unknown, ProductState::DownloadPaused, 0, false, ""},
        {"no confirm, interrupted", 500, true, false, nullptr, ProductState::DownloadInterrupted,
         ProductState::DownloadInterrupted, 0, false, ""},
        // A partial download of ours is resumed.
        {"partial", 500, true, true, nullptr, ProductState::Unknown, ProductState::DownloadPaused, 500, false, ""},
        {"partial, interrupted", 500, true, true, nullptr, ProductState::DownloadInterrupted,
         ProductState::DownloadInterrupted, 500, false, ""},
        {"no installer", -1, false, false, R"({"size": "0"})", ProductState::InstallerAvailable,
         ProductState::UpdateNeeded, 0, true, ""},
        {"download in progress", 500, true, true, nullptr, ProductState::DownloadInProgress,
         ProductState::DownloadInProgress, 0, false, ""},
        // Files that are not the updater's count for nothing and stay as they are.
        {"user file with a matching confirm", 1234, false, false, R"({"size": "1234"})", ProductState::Unknown,
         ProductState::UpdateNeeded, 0, true, ""},
        {"user file at the partial name", 500, false, true, nullptr, ProductState::Unknown, ProductState::UpdateNeeded,
         0, false, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        LogCapture capture;
        Installer installer = InstallerIn(dir, "Setup.exe");
        // A download goes to the partial path first, and bytes count as resumable only under that
        // name.
        const fs::path file = c.partial ? installer.Target().PartialPath() : installer.installerPath;
        if (c.fileSize >= 0) {
            // Sparse: a 3 GB installer costs no disk space.
            std::ofstream(file.string(), std::ios::binary).close();
            fs::resize_file(file, static_cast<std::uintmax_t>(c.fileSize));
            // The only difference between an own file and a user's file of the same name and size
            // is this record.
            if (c.ours) RecordOwnFile(installer.Target(), file);
        }
        if (c.confirm != nullptr) WriteFile(installer.ConfirmPath(), c.confirm);
        installer.state = c.before;
        // The local version is older than the latest, so the versions do not settle the state and
        // the folder gets read.
        installer.UpdateStatus("1.0", "2.0");
        EXPECT_EQ(installer.state, c.after) << c.name;
        EXPECT_EQ(installer.bytesOnDisk, c.bytesOnDisk) << c.name;
        // Also covers the cases without a confirm file: the status must not create one.
        EXPECT_EQ(fs::exists(installer.ConfirmPath()), c.confirm != nullptr && c.confirmKept) << c.name;
        EXPECT_EQ(fs::exists(file), c.fileSize >= 0) << c.name << ": the status never removes an installer";
        if (*c.logged != '\0') {
            EXPECT_TRUE(capture.Contains(c.logged)) << c.name << ": " << capture.All();
        }
    }
}

TEST(UpdateStatus, UnreadableConfirmIsReportedAndAFolderIsNeverRemoved) {
    TempDir dir;
    LogCapture capture;
    Installer installer = InstallerIn(dir, "Setup.exe");
    WriteOwnFile(installer.Target(), installer.installerPath, "12345");
    fs::create_directory(installer.ConfirmPath());  // cannot be read as a file, must not be deleted
    installer.UpdateStatus("1.0", "2.0");
    // With no readable confirm file the installer is not vouched for, so it needs downloading
    // again. Its 5 bytes are not counted because they lie under the final name.
    EXPECT_EQ(installer.state, ProductState::DownloadPaused);
    EXPECT_EQ(installer.bytesOnDisk, 0);
    EXPECT_TRUE(capture.Contains("Error reading confirm file " + installer.ConfirmPath().string())) << capture.All();
    // A failed removal is logged and does not throw, so the status is still computed.
    EXPECT_TRUE(capture.Contains("Failed to remove " + installer.ConfirmPath().string() + " (")) << capture.All();
    EXPECT_TRUE(fs::is_directory(installer.ConfirmPath()));
}

TEST(Init, StoresTheProductAndComputesTheState) {
    TempDir dir;
    Installer installer = InstallerIn(dir, "Setup.exe");
    // The partial file must be there before Init, which computes the state from the folder as its
    // last result: 3 bytes of an own download give DownloadPaused with 3 bytes on disk in place of
    // the stale 99.
    WriteOwnFile(installer.Target(), installer.Target().PartialPath(), "abc");
    installer.bytesOnDisk = 99;
    installer.Init({"ABC-123", "soft"}, "http://h/Setup.exe", dir / "Setup.exe", dir / "uninst.exe",
                   ProductState::Unknown, "0.0", "1.0");
    EXPECT_TRUE(installer.initialised);
    EXPECT_EQ(installer.key.id, "ABC-123");
    EXPECT_EQ(installer.sourceUrl, "http://h/Setup.exe");
    EXPECT_EQ(installer.uninstallerPath, dir / "uninst.exe");
    EXPECT_EQ(installer.state, ProductState::DownloadPaused);
    EXPECT_EQ(installer.bytesOnDisk, 3);

    // Records are copied as plain values, although installProgress is read through load() as an
    // atomic is, and std::atomic has no copy constructor. A new member must keep the copy working.
    Installer copy = installer;
    EXPECT_EQ(copy.installerPath, installer.installerPath);
    EXPECT_EQ(copy.state, installer.state);
}

TEST(GetInstallerExtension, ConfirmFileDecidesWhenItNamesOne) {
    TempDir dir;
    struct Case {
        const char* file;
        const char* confirm;  // nullptr: none
        const char* extension;
    };
    // The confirm file wins if it names an extension, so "download" counts as .zip. If it is
    // missing, is no JSON, lacks the field or holds an empty one, the file name decides, with its
    // case kept. The installers themselves are never created: the name is enough.
    const Case cases[] = {
        {"Setup.exe", nullptr, ".exe"},
        {"Setup.ZIP", nullptr, ".ZIP"},
        {"download", R"({"extension": ".zip"})", ".zip"},
        {"Setup.exe", R"({"size": "1"})", ".exe"},
        {"Setup.msi", R"({"extension": ""})", ".msi"},
        {"Setup.bin", "not json", ".bin"},
        {"noext", nullptr, ""},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / c.file;
        // Setup.exe appears twice, so a confirm file from an earlier case must not leak into a
        // later one.
        fs::remove(path.string() + ".confirm");
        if (c.confirm != nullptr) WriteFile(path.string() + ".confirm", c.confirm);
        EXPECT_EQ(GetInstallerExtension(path), c.extension) << c.file << " / " << (c.confirm ? c.confirm : "-");
    }
    fs::create_directory(dir / "folder.exe.confirm");
    EXPECT_EQ(GetInstallerExtension(dir / "folder.exe"), ".exe") << "an unreadable confirm file names nothing";
}

TEST(DeleteFiles, RemovesTheUpdatersOwnFilesOnlyNeverAFolder) {
    TempDir dir;
    Installer installer = InstallerIn(dir, "Setup.exe");
    WriteOwnFile(installer.Target(), installer.installerPath, "x");
    // The confirm file has no record of its own; it is removed because it belongs to an installer
    // that is the updater's.
    WriteFile(installer.ConfirmPath(), "{}");
    EXPECT_TRUE(installer.DeleteFiles());
    EXPECT_FALSE(fs::exists(installer.installerPath));
    EXPECT_FALSE(fs::exists(installer.ConfirmPath()));
    // The download record goes too. From here on, nothing in the folder is claimed by the updater,
    // which the next part relies on.
    EXPECT_FALSE(fs::exists(installer.downloadRecord));
    EXPECT_TRUE(installer.DeleteFiles()) << "missing files are fine";

    // The user's files at those names, and a folder, are left as they are.
    WriteFile(installer.installerPath, "the user's");
    WriteFile(installer.ConfirmPath(), "the user's too");
    WriteFile(installer.Target().PartialPath(), "and this");
    // The names are the same as before but no record claims them. Leaving them alone is a success,
    // so the result is still true.
    EXPECT_TRUE(installer.DeleteFiles());
    for (const fs::path& kept : {installer.installerPath, installer.ConfirmPath(), installer.Target().PartialPath()}) {
        EXPECT_TRUE(fs::exists(kept)) << kept;
    }
    const fs::path downloads = dir / "Downloads";
    fs::create_directories(downloads);
    installer.installerPath = downloads;
    EXPECT_TRUE(installer.DeleteFiles());
    EXPECT_TRUE(fs::is_directory(downloads));

    // A symbolic link is removed itself; what it points to stays.
    WriteFile(dir / "target.txt", "keep");
    fs::create_symlink(dir / "target.txt", dir / "link.exe");
    // The link is not followed, so only the name in the folder goes.
    EXPECT_TRUE(RemoveRegularFile(dir / "link.exe"));
    EXPECT_EQ(ReadFile(dir / "target.txt"), "keep");
}

TEST(FileHelpers, SizeAndChecksumOfFiles) {
    TempDir dir;
    EXPECT_EQ(GetFileSize(dir / "missing"), 0);
    // A missing file gives an empty checksum, while an empty file gives the MD5 of zero bytes, so
    // the two can be told apart. The size is 0 for both.
    EXPECT_EQ(ComputeFileChecksum(dir / "missing"), "");
    WriteFile(dir / "empty", "");
    EXPECT_EQ(ComputeFileChecksum(dir / "empty"), "d41d8cd98f00b204e9800998ecf8427e");
    // More than one 8192-byte block, not a multiple of it.
    std::string data;
    // 20000 bytes are two full blocks of 8192 and a rest of 3616, so the last, short read must be
    // hashed at its real length.
    for (int i = 0; i < 20000; ++i) data += static_cast<char>('a' + i % 26);
    WriteFile(dir / "data", data);
    EXPECT_EQ(GetFileSize(dir / "data"), 20000);
    EXPECT_EQ(ComputeFileChecksum(dir / "data"), "0639c48c809d178c95b56a4079a26763");
    EXPECT_EQ(GetFileSize(dir.Path()), 0) << "a folder has no file size";
}

TEST(InstallFromCheckedBytes, TheVerifiedBytesRunNotAFileSwappedInAtThePath) {
    // The swap keeps the size: a size check alone cannot tell the two apart.
    enum class Swap { RenamedOver, RemovedAndWritten, MovedAside };
    for (const Swap swap : {Swap::RenamedOver, Swap::RemovedAndWritten, Swap::MovedAside}) {
        SCOPED_TRACE(static_cast<int>(swap));
        TempDir dir;
        const fs::path marker = dir / "ran.txt";
        Installer installer;
        installer.installerPath = dir / "Setup.sh";
        WriteScript(installer.installerPath, "echo good > '" + marker.string() + "'");
        // Taken before the swap, as the downloader does: from here on the installer is tied to the
        // open file and no longer to its path.
        installer.verifiedFile = HoldVerified(installer.installerPath);
        installer.WriteConfirmFile("", "");

        const std::string evil = "#!/bin/sh\necho evil > '" + marker.string() + "'\n";
        // "good" and "evil" have four letters each, so both scripts are equally long. If
        // WriteScript ever changed its framing, the test would stop here and not pass for the
        // wrong reason.
        ASSERT_EQ(evil.size(), fs::file_size(installer.installerPath));
        if (swap == Swap::RenamedOver) {
            WriteFile(dir / "evil.sh", evil);
            fs::rename(dir / "evil.sh", installer.installerPath);
        } else if (swap == Swap::RemovedAndWritten) {
            fs::remove(installer.installerPath);
            WriteFile(installer.installerPath, evil);
        } else {
            fs::rename(installer.installerPath, dir / "aside.sh");
            WriteFile(installer.installerPath, evil);
        }
        installer.state = ProductState::InstallInProgress;
        installer.Run();
        EXPECT_EQ(installer.state, ProductState::InstallComplete);
        EXPECT_EQ(ReadFile(marker), "good\n");
        // The private name the checked file ran under is gone again.
        for (fs::directory_iterator it(dir.Path()), end; it != end; ++it) {
            // rfind with position 0 matches only at the start of the name, so this asks whether
            // the name begins with ".run-".
            EXPECT_EQ(it->path().filename().string().rfind(".run-", 0), std::string::npos) << it->path();
        }
    }
}

// Another program writes other bytes into the checked installer (another updater that took it
// for its own partial file, say). Written after the check and closed before the installation:
// found when the sealed copy is made, and nothing runs. Written while the installer runs, by a
// program that opened the file then or held it open from before (the installation starts all the
// same: the sealed copy is no file anyone writes, so no "Text file busy"): the writes never reach
// what runs, and the base kept afterwards is the checked bytes.
TEST(InstallFromCheckedBytes, AWriterOfTheCheckedFileChangesNeitherWhatRunsNorTheBase) {
    // The three values differ in when the writer opens the file and when it writes: opened and
    // written before Run, opened and written during Run, or opened before and written during it.
    enum class When { AfterTheCheck, WhileItRuns, WhileItRunsHeldFromBefore };
    for (const When when : {When::AfterTheCheck, When::WhileItRuns, When::WhileItRunsHeldFromBefore}) {
        SCOPED_TRACE(when == When::AfterTheCheck ? "after the check"
                     : when == When::WhileItRuns ? "while it runs"
                                                 : "while it runs, held open from before");
        TempDir dir;
        const fs::path marker = dir / "ran.txt";
        const fs::path started = dir / "started";
        const fs::path go = dir / "go";
        // The script reports that it has started and then waits for `go`, which gives the test a
        // window to write while it is running.
        std::string script = "#!/bin/sh\necho begin >> '" + marker.string() + "'\ntouch '" + started.string() +
                             "'\nwhile [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\n";
        // The shell reads a script a block at a time: the tail is read only after the wait.
        while (script.size() < 64 * 1024) script += "# padding " + std::string(70, 'x') + "\n";
        // Offset of the first byte after the padding, where the "echo good" line starts; the
        // writer aims at exactly this place.
        const std::size_t tail = script.size();
        // The script also hashes its own file through $0, so the marker shows both what the shell
        // executed and what the running file contained.
        script += "echo good >> '" + marker.string() + "'\necho \"ran $(sha256sum < \"$0\" | cut -c1-64)\" >> '" +
                  marker.string() + "'\nexit 0\n";

        Installer installer = InstallerIn(dir, "Setup.sh");
        const DownloadTarget target = installer.Target();
        Velmora::TestSupport::WriteOwnFile(target, installer.installerPath, script);
        // The release states the size and both checksums of the script, so changed bytes can be
        // recognised against it as well.
        installer.release = DownloadRelease{"2.0", static_cast<std::int64_t>(script.size()),
                                            Velmora::TestSupport::Md5Of(script), Velmora::TestSupport::Sha256Of(script)};
        Velmora::Platform::FileHandle held(::open(installer.installerPath.c_str(), O_RDONLY | O_CLOEXEC));
        installer.verifiedFile = std::make_shared<const VerifiedFile>(
            std::move(held), static_cast<std::int64_t>(script.size()), installer.release.checksum,
            installer.release.sha256);
        installer.WriteConfirmFile("", "");
        const auto openWriter = [&] { return ::open(installer.installerPath.c_str(), O_WRONLY | O_CLOEXEC); };
        // -1 means that the file is not open yet, and the swap then opens it. The other two cases
        // hold it open for writing before Run is called.
        int writer = when == When::WhileItRuns ? -1 : openWriter();
        const auto swap = [&] {
            if (writer < 0) writer = openWriter();
            // "echo evil" is 9 bytes like "echo good", so the length stays the same and the script
            // remains valid. Written in place, it changes the very file that the handle holds,
            // unlike the swaps by name in the test above.
            EXPECT_EQ(::pwrite(writer, "echo evil", 9, static_cast<off_t>(tail)), 9);
        };

        installer.state = ProductState::InstallInProgress;
        if (when == When::AfterTheCheck) {
            swap();
            ::close(writer);
            // Opened in advance: if the script did run by mistake, it would finish and leave its
            // marker, and the test would fail without hanging.
            WriteFile(go, "");
            installer.Run();
            // The changed bytes count as a bad download and not as a failed installer, so the
            // state asks for a new one.
            EXPECT_EQ(installer.state, ProductState::UpdateNeeded);
            EXPECT_FALSE(fs::exists(marker)) << "bytes changed after the check ran:\n" << ReadFile(marker);
            EXPECT_FALSE(fs::exists(installer.installerPath)) << "the changed file is the updater's to remove";
            EXPECT_FALSE(fs::exists(installer.ConfirmPath()));
            continue;
        }
        // Run returns only when the installer has ended, so it needs a thread of its own while the
        // test writes to the file.
        std::thread run([&] { installer.Run(); });
        const bool ran = Velmora::TestSupport::WaitFor([&] { return fs::exists(started); }, 10000);
        if (ran) swap();
        // Written even if the script never reported its start, so that a slow one cannot wait
        // forever and block the join.
        WriteFile(go, "");
        run.join();
        if (writer >= 0) ::close(writer);
        EXPECT_TRUE(ran) << "the installer never started";
        EXPECT_EQ(installer.state, ProductState::InstallComplete);
        // Three lines are expected: the start, the unchanged tail, and the hash of the running
        // file, which equals that of the script as it was checked.
        EXPECT_EQ(FileText(marker), "begin\ngood\nran " + Velmora::TestSupport::Sha256Of(script) + "\n")
            << "what ran is not what was checked";
        ASSERT_TRUE(installer.verifiedFile);
        const BaseCache cache((dir / "cache").string());
        std::string error;
        // Run leaves verifiedFile set, and the base is made from it. By now the file at the
        // installer path holds the other bytes, so a copy taken from there would fail the next
        // check.
        ASSERT_TRUE(cache.Keep(*installer.verifiedFile, "2.0", "", &error)) << error;
        // Compared as a bool, so a failure does not print more than 64 KB of script twice.
        EXPECT_TRUE(ReadFile(cache.BasePath()) == script) << "the base kept is not the checked bytes";
    }
}

TEST(InstallFromCheckedBytes, AFileFromAnEarlierRunIsCheckedAgainstItsConfirmFileAndTheRelease) {
    struct Case {
        const char* name;
        const char* confirm;          // nullptr: a true confirm file; "%s": the file's size
        std::string expectedChecksum; // the release's MD5 ("" = not stated)
        bool runs;
        // The default lets the rows that do not test the SHA-256 leave it out.
        std::string expectedSha256 = "";  // the release's (signed) SHA-256 ("" = not stated)
    };
    // Only a confirm file with a true checksum that also agrees with the release lets the file
    // run. A matching size is not enough, and neither is a true confirm file when the release
    // states another MD5 or SHA-256. The row with an empty confirm text gets a true size and MD5
    // but a wrong SHA-256.
    const Case cases[] = {
        {"confirmed and matching the release", nullptr, "", true},
        {"size-only confirm of a planted file", R"({"size": "%s"})", "", false},
        {"confirm with a wrong checksum", R"({"size": "%s", "checksum": "0123456789abcdef0123456789abcdef"})", "",
         false},
        {"confirm with a wrong sha256", "", "", false},
        {"true confirm, other release", nullptr, "0123456789abcdef0123456789abcdef", false},
        {"true confirm, the release signs another sha256", nullptr, "", false, std::string(64, 'b')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path marker = dir / "ran.txt";
        Installer installer = InstallerIn(dir, "Setup.sh");
        WriteScript(installer.installerPath, "touch '" + marker.string() + "'");
        const std::string size = std::to_string(fs::file_size(installer.installerPath));
        if (c.confirm != nullptr && *c.confirm != '\0') {
            std::string text = c.confirm;
            text.replace(text.find("%s"), 2, size);
            WriteFile(installer.ConfirmPath(), text);
        } else if (c.confirm != nullptr) {
            // The empty arguments are filled in from the file, so the SHA-256 of 64 times 'a' is
            // the only wrong value.
            installer.WriteConfirmFile("", "", std::string(64, 'a'));
        } else {
            installer.WriteConfirmFile("", "");
        }
        // What the record and the check go by (the record names the file for this release).
        installer.release.checksum = c.expectedChecksum;
        installer.release.sha256 = c.expectedSha256;
        // Must come after the release is set, since the target carries it. With another release in
        // the record the file would not count as the updater's, and a refused one would be left in
        // place.
        RecordOwnFile(installer.Target(), installer.installerPath);
        installer.state = ProductState::InstallInProgress;
        LogCapture capture;
        // No verifiedFile is set, as after a restart of the updater, so Run has to check the file
        // on disk by itself.
        installer.Run();
        EXPECT_EQ(fs::exists(marker), c.runs);
        if (c.runs) {
            EXPECT_EQ(installer.state, ProductState::InstallComplete);
        } else {
            // Back to needing a download: nothing of the unchecked file of ours is kept.
            EXPECT_EQ(installer.state, ProductState::UpdateNeeded);
            EXPECT_FALSE(fs::exists(installer.installerPath));
            EXPECT_FALSE(fs::exists(installer.ConfirmPath()));
            EXPECT_TRUE(capture.Contains("does not match its confirm file or the release")) << capture.All();
        }
    }
}

TEST(InstallFromCheckedBytes, LinksAtTheInstallerPathAreNeitherRunNorChanged) {
    for (const bool hardLink : {false, true}) {
        SCOPED_TRACE(hardLink ? "hard link" : "symbolic link");
        TempDir dir;
        const fs::path marker = dir / "ran.txt";
        // A file of the user's elsewhere, shaped like an installer.
        const fs::path victim = WriteScript(dir / "victim.sh", "touch '" + marker.string() + "'");
        const std::string victimText = ReadFile(victim);
        fs::create_directories(dir / "Downloads");
        Installer installer;
        installer.installerPath = dir / "Downloads" / "Setup.sh";
        // A hard link is the same file under a second name, so a chmod or write through the
        // installer path would change the user's file directly. A symbolic link gets there by
        // being followed.
        if (hardLink) {
            fs::create_hard_link(victim, installer.installerPath);
        } else {
            fs::create_symlink(victim, installer.installerPath);
        }
        // A confirm file that states the victim exactly; the release states another installer.
        ConfirmFile confirm;
        // Size and checksum are true for the linked file, so the confirm file alone would let it
        // run.
        confirm.size = static_cast<std::int64_t>(victimText.size());
        confirm.checksum = ComputeFileChecksum(victim);
        confirm.extension = ".sh";
        confirm.Write(installer.ConfirmPath().string());
        installer.release.checksum = "0123456789abcdef0123456789abcdef";
        installer.state = ProductState::InstallInProgress;
        installer.Run();

        EXPECT_EQ(installer.state, ProductState::UpdateNeeded);
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(ReadFile(victim), victimText);
        // The execute bit is what an installer needs to start, so a mode still at 0644 shows that
        // the file was refused before anything was prepared on it.
        EXPECT_EQ(ModeOf(victim), 0644u) << "the victim gained no execute bit";
        // Looks at the entry itself: a plain exists() would follow the symbolic link and report on
        // the victim.
        EXPECT_TRUE(fs::exists(fs::symlink_status(installer.installerPath))) << "not the updater's: left as it is";
        // In the test before, a refused file of the updater's own took its confirm file with it;
        // here the entry is not its own, so both stay.
        EXPECT_TRUE(fs::exists(installer.ConfirmPath()));
    }
}

TEST(ConfirmFile, AnEntryAtItsNameIsLeftAloneNeverWrittenThrough) {
    TempDir dir;
    WriteFile(dir / "victim.txt", "precious");
    Installer installer;
    installer.installerPath = dir / "Setup.exe";
    WriteFile(installer.installerPath, "hello");
    // Opening this name for writing in the ordinary way would follow the link and overwrite the
    // victim.
    fs::create_symlink(dir / "victim.txt", installer.ConfirmPath());
    EXPECT_THROW(installer.WriteConfirmFile("", ""), boost::property_tree::ptree_error);
    EXPECT_EQ(ReadFile(dir / "victim.txt"), "precious");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(installer.ConfirmPath())));
    EXPECT_EQ(fs::read_symlink(installer.ConfirmPath()), dir / "victim.txt");
    // Nothing else is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 3);

    // Where nothing is, the confirm file is a new private file.
    fs::remove(installer.ConfirmPath());
    installer.WriteConfirmFile("", "");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(installer.ConfirmPath())));
    // Readable and writable for the owner only.
    EXPECT_EQ(ModeOf(installer.ConfirmPath()), 0600u);
    std::ifstream in(installer.ConfirmPath().string());
    EXPECT_EQ(ConfirmFile::Parse(in).size, 5);
}

TEST(ConfirmFile, Sha256IsWrittenWhenKnownAndReadWhenPresent) {
    ConfirmFile confirm;
    // Larger than a signed 32-bit number can hold, so the size must stay 64 bits wide through
    // writing and reading.
    confirm.size = 3221225472;
    confirm.checksum = "5d41402abc4b2a76b9719d911017c592";
    confirm.extension = ".zip";
    confirm.sha256 = std::string(64, 'f');
    // The SHA-256 comes last and only if it is known; without it the text has the three fields of
    // the layout test above.
    EXPECT_EQ(confirm.Text(), "{\n    \"size\": \"3221225472\",\n    \"checksum\": \"5d41402abc4b2a76b9719d911017c592\",\n"
                              "    \"extension\": \".zip\",\n    \"sha256\": \"" + std::string(64, 'f') + "\"\n}\n");
    std::istringstream in(confirm.Text());
    const ConfirmFile read = ConfirmFile::Parse(in);
    EXPECT_EQ(read.size, confirm.size);
    EXPECT_EQ(read.checksum, confirm.checksum);
    EXPECT_EQ(read.extension, confirm.extension);
    EXPECT_EQ(read.sha256, confirm.sha256);

    // Reading is lenient about single fields: the size may be a number, a checksum that is an
    // object does not make the file unreadable, and a missing SHA-256 stays empty.
    std::istringstream old(R"({"size": 12, "checksum": {"nested": "x"}})");
    const ConfirmFile partial = ConfirmFile::Parse(old);
    EXPECT_EQ(partial.size, 12);
    EXPECT_EQ(partial.sha256, "");
    std::istringstream broken("{\"size\": ");
    // Text that is no complete JSON throws, unlike a missing field, so callers must be ready for
    // it; UpdateStatus turns such a file into a log line.
    EXPECT_ANY_THROW(ConfirmFile::Parse(broken));
}
