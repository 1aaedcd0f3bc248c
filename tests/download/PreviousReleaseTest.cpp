// The previous release kept beside the base of delta updates, on real files: which release is
// kept through a row of installations and a revert (the one before the last, installers only,
// one copy serving as base and previous after a revert), and that a kept installer is opened only
// while it is the recorded file with the recorded bytes (a change in place that keeps the size and
// the times is caught by its SHA-256).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "download/BaseCache.h"
#include "download/PreviousRelease.h"
#include "download/VerifiedFile.h"
#include "platform/FileAccess.h"
#include "platform/SecureFile.h"
#include "support/TestBytes.h"
#include "support/TestEnvironment.h"

using namespace Velmora::UpdateManager;
using Velmora::TestSupport::Md5Of;
using Velmora::TestSupport::NoiseBytes;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::Sha256Of;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WriteFile;
namespace fs = boost::filesystem;
namespace Platform = Velmora::Platform;

namespace {

// Cache() and Previous() are built anew for each call over the same folder, so the tests see only
// what was written to disk. That folder and the installed files lie below one temporary directory.
class PreviousReleaseTest : public ::testing::Test {
protected:
    std::string Folder() const { return (dir / "releases" / "ABC").string(); }
    BaseCache Cache() const { return BaseCache(Folder()); }
    PreviousRelease Previous() const { return PreviousRelease(Folder()); }

    // A complete installation of `content` as release `version`: its checked file becomes the base.
    void Install(const std::string& content, const std::string& version, const std::string& extension = "",
                 bool withSha256 = true) {
        // Each installation writes a file of its own (installed-1, installed-2), so a later
        // release never overwrites the bytes handed over earlier.
        const fs::path file = dir / ("installed-" + std::to_string(++installs));
        WriteFile(file, content);
        std::int64_t size = 0;
        Platform::FileHandle opened = Platform::OpenRegularFile(file.string(), size);
        // An empty SHA-256 stands for a release whose item stated none; the MD5 is given either
        // way.
        const VerifiedFile checked(std::move(opened), size, Md5Of(content),
                                   withSha256 ? Sha256Of(content) : std::string());
        std::string error;
        // A failed ASSERT_TRUE leaves only this helper, which therefore has to return void; the
        // calling test goes on with the failure recorded.
        ASSERT_TRUE(Cache().Keep(checked, version, extension, &error)) << error;
    }

    // The version kept to go back to, and its bytes ("" when none is kept).
    std::string KeptVersion() const {
        const std::optional<PreviousRelease::Record> kept = Previous().Read();
        return kept ? kept->version : std::string();
    }
    std::string KeptBytes() const {
        const std::optional<PreviousRelease::Record> kept = Previous().Read();
        // PathOf follows the name in the record, so these are the bytes of "previous" or, after a
        // revert, of "base".
        return kept ? ReadFile(Previous().PathOf(*kept)) : std::string();
    }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Folder())) names.push_back(entry.path().filename().string());
        // A directory is listed in no particular order; only sorted names can be compared with a
        // literal list.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir dir;
    int installs = 0;
};

// lstat describes a link itself, not its target. The mask drops the file type: a regular file with
// st_mode 0100600 gives 0600. A missing path gives 0, which differs from the mode expected here.
unsigned Mode(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

}  // namespace

TEST_F(PreviousReleaseTest, TheReleaseInstalledBeforeTheLastOneIsKeptThroughInstallationsAndARevert) {
    const std::string v1 = NoiseBytes(60000, 41);
    const std::string v2 = NoiseBytes(61000, 42);
    const std::string v21 = NoiseBytes(62000, 43);
    const std::string zip = NoiseBytes(30000, 44);
    const std::string v4 = NoiseBytes(20000, 45);

    Install(v1, "1.0");
    EXPECT_EQ(KeptVersion(), "") << "the first installation through the updater: nothing before it";
    EXPECT_EQ(Names(), (std::vector<std::string>{"base", "base.json"}));

    Install(v2, "2.0");
    EXPECT_EQ(KeptVersion(), "1.0");
    // Compared inside EXPECT_TRUE, as EXPECT_EQ would print both strings of noise bytes when they
    // differ.
    EXPECT_TRUE(KeptBytes() == v1);
    const std::optional<PreviousRelease::Record> kept = Previous().Read();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->sha256, Sha256Of(v1));
    EXPECT_EQ(kept->name, PreviousRelease::kOwnName);
    EXPECT_EQ(Mode(Previous().OwnPath()), 0600u);
    EXPECT_TRUE(ReadFile(Cache().BasePath()) == v2) << "the base is the release installed last";
    EXPECT_EQ(Names(), (std::vector<std::string>{"base", "base.json", "previous", "previous.json"}));

    // The base is already 2.0 here. Moving it aside as usual would make 2.0 its own previous
    // release and lose 1.0.
    Install(v2, "2.0");
    EXPECT_EQ(KeptVersion(), "1.0") << "the same release again: the one before it is still the one to go back to";

    // 2.0 did not start and 1.0 was installed again: its one file is the base and the previous
    // release both.
    std::string error;
    ASSERT_TRUE(Cache().RestorePrevious(&error)) << error;
    EXPECT_EQ(Cache().Read()->version, "1.0");
    EXPECT_EQ(Cache().Read()->sha256, Sha256Of(v1));
    EXPECT_TRUE(ReadFile(Cache().BasePath()) == v1);
    // The record now points at "base" instead of a file of its own, and both records have to
    // describe that same file.
    EXPECT_EQ(Previous().Read()->name, "base");
    EXPECT_EQ(Previous().Read()->file, Cache().Read()->file);
    EXPECT_TRUE(KeptBytes() == v1);
    EXPECT_EQ(Names(), (std::vector<std::string>{"base", "base.json", "previous.json"})) << "one copy of the bytes";
    std::int64_t size = 0;
    std::string reason;
    EXPECT_TRUE(Cache().OpenBase(Sha256Of(v1), size, reason).IsOpen()) << "a patch from 1.0 applies: " << reason;

    // The shared file gives way to 2.1 as the base, so 1.0 needs a file of its own again.
    Install(v21, "2.1");
    EXPECT_EQ(KeptVersion(), "1.0") << "never the release that did not start";
    EXPECT_TRUE(KeptBytes() == v1);
    EXPECT_EQ(Previous().Read()->name, PreviousRelease::kOwnName);
    EXPECT_TRUE(ReadFile(Cache().BasePath()) == v21);
    EXPECT_EQ(Names(), (std::vector<std::string>{"base", "base.json", "previous", "previous.json"}));

    Install(zip, "3.0", ".zip");
    EXPECT_EQ(KeptVersion(), "2.1") << "an installer before an archive is kept";
    // 3.0 leaves the base here but is an archive, and 2.1 does not stay in its stead: it is no
    // longer the release before the last, so its record and its file both go.
    Install(v4, "4.0");
    EXPECT_EQ(KeptVersion(), "") << "an archive is never installed again";
    EXPECT_EQ(Names(), (std::vector<std::string>{"base", "base.json"}));

    // A release whose item stated no SHA-256 is hashed when it becomes the previous release.
    Install(v1, "5.0", "", false);
    Install(v2, "6.0");
    ASSERT_TRUE(Previous().Read());
    EXPECT_EQ(Previous().Read()->sha256, Sha256Of(v1));

    // Without a base nothing is known of what came before: an older record stands for nothing.
    Cache().Remove();
    // Before the removal the base was 6.0 with 5.0 kept behind it; after 7.0 neither may be
    // offered.
    Install(v21, "7.0");
    EXPECT_EQ(KeptVersion(), "");
}

TEST_F(PreviousReleaseTest, AKeptInstallerIsOpenedOnlyWhileItIsTheRecordedFileWithTheRecordedBytes) {
    const std::string v1 = NoiseBytes(80000, 46);
    const std::string v2 = NoiseBytes(80000, 47);
    const fs::path victim = dir / "victim";
    enum class Change { None, BytesChangedSameSizeAndTimes, Cut, Replaced, Deleted, SymbolicLink, NameEdited };
    const struct {
        const char* what;
        Change change;
        const char* reason;  // "" when it opens; nullptr when the record itself is refused
    } cases[] = {
        {"as kept", Change::None, ""},
        {"bytes changed in place, same size and times", Change::BytesChangedSameSizeAndTimes,
         PreviousRelease::kChanged},
        {"cut short", Change::Cut, PreviousRelease::kChanged},
        {"another file at its name", Change::Replaced, PreviousRelease::kGone},
        {"deleted", Change::Deleted, PreviousRelease::kGone},
        {"a link planted at its name", Change::SymbolicLink, PreviousRelease::kGone},
        {"the record names a file outside the folder", Change::NameEdited, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the same state: 2.0 as the base and 1.0 in its own file beside it.
        fs::remove_all(Folder());
        Install(v1, "1.0");
        Install(v2, "2.0");
        // The file outside the folder holds exactly the recorded bytes, so size and SHA-256 would
        // both match: a link or an edited name has to be refused for where it leads.
        WriteFile(victim, v1);
        const std::string kept = Previous().OwnPath();
        switch (c.change) {
            case Change::None: break;
            case Change::BytesChangedSameSizeAndTimes: {
                struct stat before {};
                ASSERT_EQ(::stat(kept.c_str(), &before), 0);
                std::string changed = v1;
                changed[40000] ^= 0x01;
                // Opening for input and output writes into the existing file without truncating or
                // replacing it. The temporary stream is closed at the end of this statement, so
                // the write is done before the times are set back below; a later flush would move
                // the modification time again.
                std::fstream(kept, std::ios::binary | std::ios::in | std::ios::out).write(changed.data(), changed.size());
                const utimbuf times{before.st_atime, before.st_mtime};
                ASSERT_EQ(::utime(kept.c_str(), &times), 0);
                break;
            }
            case Change::Cut: fs::resize_file(kept, v1.size() - 1); break;
            case Change::Replaced:
                fs::remove(kept);
                // The same bytes and mode at the same name: what differs is the file itself, so
                // the expected reason is kGone and not kChanged.
                WriteFile(kept, v1);
                fs::permissions(kept, fs::owner_read | fs::owner_write);
                break;
            case Change::Deleted: fs::remove(kept); break;
            case Change::SymbolicLink:
                fs::remove(kept);
                fs::create_symlink(victim, kept);
                break;
            case Change::NameEdited: {
                std::string record = ReadFile(fs::path(Folder()) / "previous.json");
                // The search includes the quotes, so the length replaced below is 10: eight
                // letters and two quotes.
                const std::size_t name = record.find("\"previous\"");
                ASSERT_NE(name, std::string::npos) << record;
                // In JSON "\/" reads as "/", so the name becomes ../../victim. From releases/ABC
                // that leads up to the file with the right bytes.
                record.replace(name, 10, "\"..\\/..\\/victim\"");
                WriteFile(fs::path(Folder()) / "previous.json", record);
                fs::permissions(fs::path(Folder()) / "previous.json", fs::owner_read | fs::owner_write);
                break;
            }
        }
        // A change to the installer alone still leaves a readable record and shows only in Open;
        // the edited name is refused here already.
        const std::optional<PreviousRelease::Record> record = Previous().Read();
        if (c.reason == nullptr) {
            EXPECT_FALSE(record);
            continue;
        }
        ASSERT_TRUE(record);
        std::string reason;
        const Platform::FileHandle opened = Previous().Open(*record, reason);
        if (c.reason[0] == '\0') {
            EXPECT_TRUE(opened.IsOpen()) << reason;
            if (opened.IsOpen()) {
                EXPECT_EQ(opened.Size(), static_cast<std::int64_t>(v1.size()));
            }
        } else {
            EXPECT_FALSE(opened.IsOpen());
            EXPECT_EQ(reason, c.reason);
        }
        EXPECT_TRUE(ReadFile(victim) == v1) << "what a planted link points to is never touched";
    }
}
