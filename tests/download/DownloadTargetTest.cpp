// Which files in the Downloads folder are the updater's own, as tables: the safe name made from a
// URL or a Content-Disposition name, the free name chosen beside files that are not ours, the
// resume decision, and what is opened, renamed and removed (only files the record names).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <string>
#include <system_error>

#include "download/DownloadName.h"
#include "download/DownloadRecord.h"
#include "download/DownloadTarget.h"
#include "platform/SecureFile.h"
#include "support/OwnDownload.h"
#include "support/TestEnvironment.h"

using namespace Velmora::UpdateManager;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WriteFile;
using Velmora::TestSupport::WriteOwnFile;
namespace fs = boost::filesystem;

namespace {

const DownloadRelease kRelease{"2.1.0.7", 1000, "0123456789abcdef0123456789abcdef", ""};
const DownloadRelease kOlderRelease{"2.0", 900, "fedcba9876543210fedcba9876543210", ""};

// A file's bytes, its mode and its inode, to show that it was left exactly as it was.
struct Snapshot {
    std::string bytes;
    mode_t mode = 0;
    ino_t inode = 0;
    bool operator==(const Snapshot& other) const {
        return bytes == other.bytes && mode == other.mode && inode == other.inode;
    }
};

Snapshot Take(const fs::path& path) {
    struct stat info {};
    Snapshot snapshot;
    if (::lstat(path.c_str(), &info) != 0) return snapshot;
    snapshot.mode = info.st_mode;
    snapshot.inode = info.st_ino;
    if (S_ISREG(info.st_mode)) snapshot.bytes = ReadFile(path);
    return snapshot;
}

}  // namespace

TEST(DownloadName, SafeNamesFromUrls) {
    const std::string longStem(300, 'a');
    std::string accents;
    for (int i = 0; i < 150; ++i) accents += "\xc3\xa9";
    struct Case {
        std::string url;
        std::string name;
    };
    const Case cases[] = {
        {"https://h/dir/Setup.exe", "Setup.exe"},
        // The path only: never the query or the fragment.
        {"https://h/dir/Setup.exe?file=thesis.pdf#x.sh", "Setup.exe"},
        {"https://h/download?file=thesis.pdf", "download"},
        {"https://h/dl#.bashrc", "dl"},
        // Nothing usable: the caller's fallback.
        {"https://h/", ""},
        {"https://h", ""},
        {"https://h/dir/", ""},
        {"https://h/..", ""},
        {"https://h/.", ""},
        {"https://h/%2E%2E", ""},
        // Never hidden, never an option.
        {"https://h/.bashrc", "bashrc"},
        {"https://h/%2Ebashrc", "bashrc"},
        {"https://h/-rf", "rf"},
        {"https://h/ .-.x.sh", "x.sh"},
        // Percent-decoding never makes a path, a NUL or a control character.
        {"https://h/a%2Fb.exe", "a_b.exe"},
        {"https://h/..%2F..%2F.bashrc", "_.._.bashrc"},
        {"https://h/a%5Cb.exe", "a_b.exe"},
        {"https://h/a%00b.exe", "a_b.exe"},
        {"https://h/x%0D%0AX-Forged%1B%5B2J.exe", "x__X-Forged_[2J.exe"},
        {"https://h/Setup%E2%80%AEhs.exe", "Setup_hs.exe"},
        {"https://h/%C2%9B2J.sh", "_2J.sh"},
        {"https://h/%9B2J.sh", "_2J.sh"},
        {"https://h/caf%C3%A9.exe", "caf\xc3\xa9.exe"},
        {"https://h/100%25%ZZ.exe", "100%%ZZ.exe"},
        {"https://h/My%20Setup.exe", "My Setup.exe"},
        // A URL without a scheme is a path.
        {"h/dir/Setup.exe", "Setup.exe"},
        {"Setup.exe", "Setup.exe"},
        // At most 200 bytes, the extension kept, never cut inside a character.
        {"https://h/" + longStem + ".exe", std::string(196, 'a') + ".exe"},
        {"https://h/" + accents, accents.substr(0, 200)},
        {"https://h/" + accents + ".msi", accents.substr(0, 196) + ".msi"},
        {"https://h/" + longStem + "." + longStem, std::string(200, 'a')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DownloadName::FromUrl(c.url), c.name) << c.url;
        EXPECT_LE(DownloadName::FromUrl(c.url).size(), DownloadName::kMaxBytes) << c.url;
    }
}

TEST(DownloadName, DispositionNamesFallbacksNumbersAndExtensions) {
    // A Content-Disposition name gets the same treatment; only its extension is used.
    EXPECT_EQ(DownloadName::Sanitize("../../.bashrc"), "_.._.bashrc");
    EXPECT_EQ(DownloadName::Extension(DownloadName::Sanitize("x.zip\x1b]0;t\x07")), ".zip_]0;t_");
    EXPECT_EQ(DownloadName::Extension(DownloadName::Sanitize(".zip")), "");
    EXPECT_EQ(DownloadName::Extension("archive"), "");
    EXPECT_EQ(DownloadName::Extension("a.tar.gz"), ".gz");

    EXPECT_EQ(DownloadName::Fallback("ABC-123", "2.1.0.7"), "ABC-123-2.1.0.7-installer");
    EXPECT_EQ(DownloadName::Fallback("../x", "1\n"), "_x-1_-installer");
    EXPECT_EQ(DownloadName::Fallback("", ""), "installer");

    EXPECT_EQ(DownloadName::Numbered("Setup.sh", 1), "Setup (1).sh");
    EXPECT_EQ(DownloadName::Numbered("installer", 2), "installer (2)");
    EXPECT_EQ(DownloadName::Numbered("a.tar.gz", 3), "a.tar (3).gz");
}

TEST(DownloadTarget, ResumeDecision) {
    struct Case {
        std::int64_t onDisk;
        std::int64_t releaseSize;  // 0 = not stated
        std::int64_t offset;       // -1 = download afresh
    };
    const Case cases[] = {
        {0, 0, 0},           {30000, 0, 0},      {32768, 0, 0},           {32769, 0, 1},
        {100000, 0, 67232},  {100000, 150000, 67232}, {149999, 150000, 117231},
        // A leftover as long as the release or longer cannot be its start.
        {150000, 150000, -1}, {200000, 150000, -1}, {120000, 80000, -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DownloadTarget::ResumeOffset(c.onDisk, c.releaseSize), c.offset) << c.onDisk << " of " << c.releaseSize;
    }
}

TEST(DownloadTarget, AFreeNameBesideFilesThatAreNotOurs) {
    enum class Plant { UserFile, SymbolicLink, Folder, OurPartial, OurOlderPartial, OurInstaller };
    struct Planted {
        const char* name;
        Plant what;
    };
    struct Case {
        const char* title;
        std::vector<Planted> planted;
        const char* chosen;
    };
    const Case cases[] = {
        {"nothing there", {}, "Setup.sh"},
        {"user file at the installer name", {{"Setup.sh", Plant::UserFile}}, "Setup (1).sh"},
        {"user file at the partial name", {{"Setup.sh.part", Plant::UserFile}}, "Setup (1).sh"},
        {"user file at the confirm name", {{"Setup.sh.confirm", Plant::UserFile}}, "Setup (1).sh"},
        {"dangling link at the installer name", {{"Setup.sh", Plant::SymbolicLink}}, "Setup (1).sh"},
        {"folder at the installer name", {{"Setup.sh", Plant::Folder}}, "Setup (1).sh"},
        {"two taken", {{"Setup.sh", Plant::UserFile}, {"Setup (1).sh.part", Plant::UserFile}}, "Setup (2).sh"},
        // A file of ours of this release stays where the record says.
        {"our partial under another name",
         {{"Setup.sh", Plant::UserFile}, {"Setup (1).sh.part", Plant::OurPartial}}, "Setup (1).sh"},
        {"our partial at the name", {{"Setup.sh.part", Plant::OurPartial}}, "Setup.sh"},
        {"our installer at the name", {{"Setup.sh", Plant::OurInstaller}, {"Setup.sh.confirm", Plant::UserFile}},
         "Setup.sh"},
        // One of ours for an older release is in the way of nobody: it will be replaced.
        {"our older partial at the name", {{"Setup.sh.part", Plant::OurOlderPartial}}, "Setup.sh"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string record = (dir / "records" / "soft_ABC.json").string();
        for (const Planted& p : c.planted) {
            const fs::path at = dir / p.name;
            const std::string base = std::string(p.name).substr(0, std::string(p.name).find(".sh") + 3);
            switch (p.what) {
                case Plant::UserFile: WriteFile(at, "the user's"); break;
                case Plant::SymbolicLink: fs::create_symlink(dir / "nowhere", at); break;
                case Plant::Folder: fs::create_directories(at); break;
                case Plant::OurPartial:
                case Plant::OurInstaller:
                    WriteOwnFile(DownloadTarget(dir / base, record, kRelease), at, "ours");
                    break;
                case Plant::OurOlderPartial:
                    WriteOwnFile(DownloadTarget(dir / base, record, kOlderRelease), at, "ours");
                    break;
            }
        }
        const DownloadTarget chosen = DownloadTarget::Choose(dir / "Setup.sh", record, kRelease);
        EXPECT_EQ(chosen.InstallerPath(), dir / c.chosen) << c.title;
        EXPECT_EQ(chosen.PartialPath(), dir / (std::string(c.chosen) + ".part")) << c.title;
        EXPECT_EQ(chosen.ConfirmPath(), dir / (std::string(c.chosen) + ".confirm")) << c.title;
    }
}

TEST(DownloadTarget, OnlyFilesTheRecordNamesAreOpenedRenamedOrRemoved) {
    TempDir dir;
    const std::string record = (dir / "records" / "soft_ABC.json").string();
    const DownloadTarget target(dir / "Setup.sh", record, kRelease);
    const fs::path installer = target.InstallerPath();
    const fs::path partial = target.PartialPath();
    EXPECT_EQ(target.Inspect().found, DownloadTarget::Found::Nothing);

    // A fresh partial file, recorded before a byte is written; then resumed as it is.
    DownloadTarget::Partial made = target.OpenPartial(false);
    ASSERT_TRUE(made.file.IsOpen());
    EXPECT_FALSE(made.resumed);
    ASSERT_TRUE(DownloadRecord::Load(record));
    EXPECT_EQ(DownloadRecord::Load(record)->name, "Setup.sh");
    EXPECT_EQ(DownloadRecord::Load(record)->release, kRelease);
    EXPECT_EQ(Take(partial).mode & 0777, 0600u);
    ASSERT_TRUE(made.file.WriteAt(0, "12345", 5));
    made.file.Close();
    EXPECT_EQ(target.Inspect().found, DownloadTarget::Found::Partial);
    EXPECT_EQ(target.Inspect().size, 5);
    DownloadTarget::Partial kept = target.OpenPartial(true);
    EXPECT_TRUE(kept.resumed);
    EXPECT_EQ(kept.size, 5);
    // For another release it is not ours to resume.
    EXPECT_EQ(DownloadTarget(installer, record, kOlderRelease).Inspect().found, DownloadTarget::Found::Nothing);

    // Checked: it takes the installer's name, never over a file that is not ours.
    WriteFile(installer, "the user's");
    const Snapshot users = Take(installer);
    std::string error;
    EXPECT_FALSE(target.Complete(kept.file, &error));
    EXPECT_EQ(error, installer.string() + " is not the updater's file; it is left as it is");
    EXPECT_TRUE(Take(installer) == users);
    fs::remove(installer);
    EXPECT_TRUE(target.Complete(kept.file, &error)) << error;
    kept.file.Close();
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(target.Inspect().found, DownloadTarget::Found::Installer);
    WriteFile(target.ConfirmPath(), "{}");

    // Removed: ours and its confirm file, and the record; nothing else.
    WriteFile(dir / "Setup.sh.part", "the user's other file");
    const Snapshot other = Take(dir / "Setup.sh.part");
    EXPECT_TRUE(target.Remove(&error)) << error;
    EXPECT_FALSE(fs::exists(installer));
    EXPECT_FALSE(fs::exists(target.ConfirmPath()));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(Take(dir / "Setup.sh.part") == other);
}

TEST(DownloadTarget, AMissingDamagedOrStaleRecordMakesNothingOurs) {
    enum class Record { Missing, Damaged, OtherInode, OtherFolder, Linked };
    for (const Record state : {Record::Missing, Record::Damaged, Record::OtherInode, Record::OtherFolder, Record::Linked}) {
        SCOPED_TRACE(static_cast<int>(state));
        TempDir dir;
        const std::string record = (dir / "records" / "soft_ABC.json").string();
        const DownloadTarget target(dir / "Setup.sh", record, kRelease);
        // What an older updater (or a crash before the record was written) left: a partial file
        // and an installer with its confirm file.
        switch (state) {
            case Record::Missing:
            case Record::Linked: break;
            case Record::Damaged: WriteFile(record, "{\"folder\": \"" + dir.Str()); break;
            case Record::OtherInode:
                WriteOwnFile(target, dir / "elsewhere.part", "ours once");
                break;
            case Record::OtherFolder: {
                TempDir other;
                WriteOwnFile(DownloadTarget(other / "Setup.sh", record, kRelease), other / "Setup.sh.part", "ours");
                break;
            }
        }
        WriteFile(target.PartialPath(), std::string(5000, 'P'));
        WriteFile(target.InstallerPath(), std::string(1000, 'I'));
        if (state == Record::Linked) {
            // A record that names these very files, but reached through a link: not the updater's.
            const std::string elsewhere = (dir / "elsewhere.json").string();
            Velmora::TestSupport::RecordOwnFile(DownloadTarget(target.InstallerPath(), elsewhere, kRelease),
                                                target.PartialPath());
            fs::create_directories(fs::path(record).parent_path());
            fs::create_symlink(elsewhere, record);
        }
        WriteFile(target.ConfirmPath(), R"({"size": "1000", "checksum": "0123456789abcdef0123456789abcdef"})");
        const Snapshot partial = Take(target.PartialPath());
        const Snapshot installer = Take(target.InstallerPath());
        const Snapshot confirm = Take(target.ConfirmPath());

        EXPECT_EQ(target.Inspect().found, DownloadTarget::Found::Nothing);
        EXPECT_TRUE(target.Remove());
        EXPECT_THROW(target.OpenPartial(true), std::system_error);
        EXPECT_EQ(DownloadTarget::Choose(target.InstallerPath(), record, kRelease).InstallerPath(), dir / "Setup (1).sh");
        EXPECT_TRUE(Take(target.PartialPath()) == partial);
        EXPECT_TRUE(Take(target.InstallerPath()) == installer);
        EXPECT_TRUE(Take(target.ConfirmPath()) == confirm);
    }
}

TEST(DownloadRecord, OneFilePerProductUnderNamesThatCannotCollide) {
    EXPECT_EQ(DownloadRecord::PathFor("/s", "soft", "ABC-123"), "/s/soft_ABC-123.json");
    EXPECT_EQ(DownloadRecord::PathFor("/s", "soft", "../x_y"), "/s/soft_%2E.%2Fx%5Fy.json");
    EXPECT_NE(DownloadRecord::PathFor("/s", "soft", "a_b"), DownloadRecord::PathFor("/s", "soft_a", "b"));
    // A long SKU gets a bounded name of its own (the file system takes 255 bytes), one per SKU, and
    // a record can be written and read back under it.
    const std::string longSku(300, 'A');
    const std::string named = DownloadRecord::PathFor("/s", "soft", longSku);
    EXPECT_EQ(named.size(), std::string("/s/sha256-.json").size() + 64) << named;
    EXPECT_EQ(named.rfind("/s/sha256-", 0), 0u) << named;
    EXPECT_NE(named, DownloadRecord::PathFor("/s", "soft", longSku + "B"));
    EXPECT_EQ(DownloadRecord::PathFor("/s", "soft", std::string(195, 'A')), "/s/soft_" + std::string(195, 'A') + ".json");
    TempDir dir;
    DownloadRecord record;
    record.folder = "/d";
    record.name = "Setup.sh";
    const std::string path = DownloadRecord::PathFor(dir.Str(), "soft", longSku + "%/\xe2\x80\xae");
    std::string error;
    ASSERT_TRUE(record.Save(path, &error)) << error;
    ASSERT_TRUE(DownloadRecord::Load(path).has_value());
    EXPECT_EQ(DownloadRecord::Load(path)->name, "Setup.sh");
}
