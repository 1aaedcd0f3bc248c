// Delta updates in the download library, on real files in temporary folders and real patches made
// by the `zstd` command: the patch decoder (bounded by the release's size, one frame, zstd's own
// refusals), the base kept after an installation (a copy of the checked bytes, opened only while it is the
// recorded file with the recorded bytes), and the downloader making a release out of a patch from
// the test server, or failing with the reason its caller falls back on.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "download/BackgroundDownloader.h"
#include "download/BaseCache.h"
#include "download/BlockHasher.h"
#include "download/PatchDecoder.h"
#include "download/VerifiedFile.h"
#include "platform/FileAccess.h"
#include "platform/SecureFile.h"
#include "support/InstallTestSupport.h"
#include "support/OwnDownload.h"
#include "support/TestBytes.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"
#include "support/UpdaterProcess.h"

using namespace Velmora::UpdateManager;
using Velmora::TestSupport::LogCapture;
using Velmora::TestSupport::Md5Of;
using Velmora::TestSupport::NoiseBytes;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::Sha256Of;
using Velmora::TestSupport::Shell;
using Velmora::TestSupport::ShellQuote;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::TestServer;
using Velmora::TestSupport::WaitUntil;
using Velmora::TestSupport::WriteFile;
namespace fs = boost::filesystem;
namespace Platform = Velmora::Platform;

namespace {

// The next version of `old`: about 2 % rewritten in scattered places and a block inserted, as a
// release that changed a little.
std::string NextVersion(const std::string& old, unsigned seed = 11) {
    std::string next = old;
    const std::string fresh = NoiseBytes(old.size() / 50 + 4096, seed);
    std::size_t used = 0;
    for (std::size_t at = 1000; at + 700 < next.size() && used + 700 < fresh.size(); at += old.size() / 10) {
        next.replace(at, 700, fresh, used, 700);
        used += 700;
    }
    next.insert(next.size() / 2, fresh.substr(used, 3000));
    return next;
}

// The patch that makes `to` out of `from`, written by the zstd command with `options`.
std::string MakePatch(const fs::path& work, const std::string& from, const std::string& to,
                      const std::string& options = std::string()) {
    std::string error;
    const std::string patch = Velmora::TestSupport::MakeZstdPatch(work, from, to, "--long=27 " + options, error);
    EXPECT_FALSE(patch.empty()) << error;
    return patch;
}

Platform::FileHandle OpenForReading(const fs::path& path) {
    std::int64_t size = 0;
    return Platform::OpenRegularFile(path.string(), size);
}

// A checked file as the downloader hands it over: `content` at `path`, held open read-only.
std::shared_ptr<const VerifiedFile> Checked(const fs::path& path, const std::string& content) {
    WriteFile(path, content);
    return std::make_shared<const VerifiedFile>(OpenForReading(path), static_cast<std::int64_t>(content.size()),
                                                Md5Of(content), Sha256Of(content));
}

// The lines of `capture` logged at `level` ("warning", "error").
std::vector<std::string> AtLevel(const LogCapture& capture, const std::string& level) {
    std::vector<std::string> lines;
    for (const std::string& line : capture.Lines()) {
        // "[LOG] ms | thread | channel | level | message": the fourth field.
        std::size_t start = 0;
        for (int field = 0; field < 3 && start != std::string::npos; ++field) start = line.find(" | ", start + 1);
        if (start == std::string::npos) continue;
        const std::size_t end = line.find(" | ", start + 3);
        std::string field = line.substr(start + 3, end - start - 3);
        field.erase(field.find_last_not_of(' ') + 1);
        if (field == level) lines.push_back(line);
    }
    return lines;
}

const char* EndName(PatchDecoder::Outcome::End end) {
    switch (end) {
        case PatchDecoder::Outcome::End::Complete: return "Complete";
        case PatchDecoder::Outcome::End::Stopped: return "Stopped";
        case PatchDecoder::Outcome::End::BadPatch: return "BadPatch";
        case PatchDecoder::Outcome::End::Failed: return "Failed";
    }
    return "?";
}

const char* StatusName(DownloadStatus status) {
    static const char* const names[] = {"Idle", "Downloading", "Interrupted", "Paused", "Completed", "Failed"};
    return names[static_cast<int>(status)];
}

class PatchDecoderTest : public ::testing::Test {
protected:
    // Decodes `patch` against `base` into a new file of `resultSize` bytes, with MD5 and SHA-256.
    PatchDecoder::Outcome Decode(const std::string& base, const std::string& patch, std::int64_t resultSize,
                                 const PatchDecoder::Progress& progress = [](std::int64_t) { return true; }) {
        WriteFile(dir / "base", base);
        WriteFile(dir / "patch.zst", patch);
        fs::remove(Result());
        const Platform::FileHandle baseFile = OpenForReading(dir / "base");
        const Platform::FileHandle patchFile = OpenForReading(dir / "patch.zst");
        Platform::FileIdentity identity;
        const Platform::FileHandle result = Platform::CreateNewFile(Result().string(), identity);
        BlockHasher hasher(true, true);
        return PatchDecoder(baseFile, static_cast<std::int64_t>(base.size()), patchFile,
                            static_cast<std::int64_t>(patch.size()))
            .DecodeInto(result, resultSize, hasher, progress);
    }

    fs::path Result() const { return dir / "result"; }

    TempDir dir;
    TempDir work;
};

}  // namespace

TEST_F(PatchDecoderTest, MakesTheReleaseWithItsDigestsOrRefusesWithinTheReleasesSize) {
    const std::string v1 = NoiseBytes(300000, 1);
    const std::string v2 = NextVersion(v1);
    const std::string patch = MakePatch(work.Path(), v1, v2);
    const std::string unsized = MakePatch(work.Path(), v1, v2, "--no-content-size");
    const auto size = static_cast<std::int64_t>(v2.size());
    const std::string tooMuch = "the patch makes " + std::to_string(size) + " bytes, the release has ";

    // A release stated far larger than the patch can make (a server's word in an unsigned build).
    const std::int64_t huge = 64 << 20;
    const std::string atMost = "the patch makes at most ";
    struct Case {
        const char* name;
        std::string base;
        std::string patch;
        std::int64_t resultSize;
        const char* end;
        std::string error;  // contained in the outcome's error
        bool nothingReserved = false;  // refused before the result's space is taken
    };
    const Case cases[] = {
        {"the patch makes the release", v1, patch, size, "Complete", ""},
        {"a frame that states a larger size is refused before decoding", v1, patch, size - 1, "BadPatch",
         tooMuch + std::to_string(size - 1), true},
        {"a frame without its size stops where it would pass the release", v1, unsized, size - 1000, "BadPatch",
         "Destination buffer is too small"},
        {"a frame without its size that makes too little", v1, unsized, size + 1000, "BadPatch",
         tooMuch + std::to_string(size + 1000)},
        {"a frame without its size whose blocks cannot make the release", v1, unsized, huge, "BadPatch",
         atMost, true},
        {"cut short", v1, patch.substr(0, patch.size() / 2), size, "BadPatch", "the patch is no whole zstd frame",
         true},
        {"two frames", v1, patch + patch, size, "BadPatch", "the patch holds more than one frame"},
        {"not zstd at all", v1, NoiseBytes(5000, 3), size, "BadPatch", "the patch is no whole zstd frame", true},
        {"38 bytes that are no patch, for a large release", v1, NoiseBytes(38, 4), huge, "BadPatch",
         "the patch is no whole zstd frame", true},
        {"empty", v1, "", size, "BadPatch", atMost + "0 bytes", true},
        {"another base (the frame's checksum)", NextVersion(v1, 12), patch, size, "BadPatch",
         "Restored data doesn't match checksum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PatchDecoder::Outcome outcome = Decode(c.base, c.patch, c.resultSize);
        EXPECT_EQ(EndName(outcome.end), std::string(c.end)) << outcome.error;
        EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
        // Never a byte past the release's size, whatever the patch says.
        EXPECT_LE(outcome.written, c.resultSize);
        EXPECT_LE(static_cast<std::int64_t>(fs::file_size(Result())), c.resultSize);
        if (c.nothingReserved) {
            EXPECT_EQ(fs::file_size(Result()), 0u) << "space taken for a release the patch cannot make";
        }
        if (outcome.end == PatchDecoder::Outcome::End::Complete) {
            EXPECT_TRUE(ReadFile(Result()) == v2);
            EXPECT_EQ(outcome.written, size);
            EXPECT_EQ(outcome.digests.bytes, size);
            EXPECT_EQ(outcome.digests.md5, Md5Of(v2));
            EXPECT_EQ(outcome.digests.sha256, Sha256Of(v2));
        }
    }
}

TEST_F(PatchDecoderTest, ALargerReleaseComesOutWholeWhileItsPagesAreLetGoBehindTheWork) {
    // Tens of MiB: the pages of the result and the base are let go several times while matches
    // still reach back into both.
    const std::string v1 = NoiseBytes(40u << 20, 5);
    const std::string v2 = NextVersion(v1, 6);
    const std::string patch = MakePatch(work.Path(), v1, v2);
    ASSERT_LT(patch.size(), v2.size() / 10);
    std::int64_t lastReport = 0;
    int reports = 0;
    const PatchDecoder::Outcome outcome =
        Decode(v1, patch, static_cast<std::int64_t>(v2.size()), [&](std::int64_t written) {
            EXPECT_GE(written, lastReport);
            lastReport = written;
            ++reports;
            return true;
        });
    ASSERT_EQ(EndName(outcome.end), std::string("Complete")) << outcome.error;
    EXPECT_TRUE(ReadFile(Result()) == v2);
    EXPECT_EQ(outcome.digests.sha256, Sha256Of(v2));
    EXPECT_EQ(lastReport, static_cast<std::int64_t>(v2.size()));
    EXPECT_GT(reports, 1) << "progress is told along the way";
}

TEST_F(PatchDecoderTest, ProgressThatSaysStopStopsTheDecoding) {
    const std::string v1 = NoiseBytes(3u << 20, 8);
    const std::string v2 = NextVersion(v1, 9);
    const PatchDecoder::Outcome outcome =
        Decode(v1, MakePatch(work.Path(), v1, v2), static_cast<std::int64_t>(v2.size()),
               [](std::int64_t written) { return written == 0; });
    EXPECT_EQ(EndName(outcome.end), std::string("Stopped"));
    EXPECT_LT(outcome.written, static_cast<std::int64_t>(v2.size()));
}

TEST_F(PatchDecoderTest, ABaseOrAResultCutShortByAnotherProgramFailsTheDecoding) {
    // At the first report, another program truncates one of the mapped files: the decoder's next
    // writes (result) or matches (base) meet pages with no file behind them.
    const std::string v1 = NoiseBytes(24u << 20, 10);
    const std::string v2 = NextVersion(v1, 11);
    const std::string patch = MakePatch(work.Path(), v1, v2);
    for (const char* cut : {"result", "base"}) {
        SCOPED_TRACE(cut);
        bool done = false;
        const PatchDecoder::Outcome outcome =
            Decode(v1, patch, static_cast<std::int64_t>(v2.size()), [&](std::int64_t) {
                if (!done) done = ::truncate((dir / cut).c_str(), 0) == 0;
                return true;
            });
        ASSERT_TRUE(done);
        EXPECT_EQ(EndName(outcome.end), std::string("Failed"));
        EXPECT_NE(outcome.error.find("cut short"), std::string::npos) << outcome.error;
    }
}

namespace {

class BaseCacheTest : public ::testing::Test {
protected:
    BaseCache Cache() const { return BaseCache((dir / "releases" / "ABC").string()); }

    // A checked installer of the updater's own in the Downloads folder, with its confirm file
    // and record, as a completed download leaves it; held open like the verified file.
    std::shared_ptr<const VerifiedFile> CheckedInstaller(const fs::path& downloads, const std::string& content,
                                                         DownloadTarget& target) {
        target = DownloadTarget(downloads / "Setup.exe", (dir / "records" / "soft_ABC.json").string(),
                                DownloadRelease{"2.0", static_cast<std::int64_t>(content.size()), Md5Of(content),
                                                Sha256Of(content)});
        Velmora::TestSupport::WriteOwnFile(target, target.InstallerPath(), content);
        WriteFile(target.ConfirmPath(), "{}");
        return std::make_shared<const VerifiedFile>(OpenForReading(target.InstallerPath()),
                                                    static_cast<std::int64_t>(content.size()), Md5Of(content),
                                                    Sha256Of(content));
    }

    TempDir dir;
};

}  // namespace

// The base's folder reached through a link (at its own level or the one above) is the user's:
// nothing there is taken for a base, kept over, or removed, even a record that reads and names
// its file, and patch files there stay.
TEST_F(BaseCacheTest, AFolderReachedThroughALinkIsNeitherReadNorChanged) {
    const std::string release = NoiseBytes(20000, 22);
    for (const std::string linked : {"releases/ABC", "releases"}) {
        SCOPED_TRACE(linked);
        TempDir mine;
        const fs::path usersFolder = linked == "releases" ? mine / "ABC" : mine.Path();
        std::string error;
        ASSERT_TRUE(BaseCache(usersFolder.string()).Keep(*Checked(dir / "old", release), "1.0", "", &error))
            << error;
        for (const char* name : {"patch", "patch.part", "patch.confirm"}) WriteFile(usersFolder / name, name);
        std::map<std::string, std::string> before;
        for (const auto& entry : fs::directory_iterator(usersFolder)) {
            before[entry.path().filename().string()] = ReadFile(entry.path());
        }
        fs::remove_all(dir / "releases");
        fs::create_directories((dir / linked).parent_path());
        fs::create_directory_symlink(linked == "releases" ? mine.Path() : usersFolder, dir / linked);

        EXPECT_FALSE(Cache().Read());
        std::int64_t size = 0;
        std::string reason;
        EXPECT_FALSE(Cache().OpenBase(Sha256Of(release), size, reason).IsOpen());
        EXPECT_EQ(reason, BaseCache::kNoBase);
        Cache().RemovePatch();
        Cache().Remove();
        EXPECT_FALSE(Cache().Keep(*Checked(dir / "new", release + "2"), "2.0", "", &error));
        EXPECT_NE(error.find("is a link or not a folder"), std::string::npos) << error;

        std::map<std::string, std::string> after;
        for (const auto& entry : fs::directory_iterator(usersFolder)) {
            after[entry.path().filename().string()] = ReadFile(entry.path());
        }
        EXPECT_TRUE(after == before) << "the user's files there changed";
        fs::remove(dir / linked);
    }
}

TEST_F(BaseCacheTest, TheBaseIsACopyOfTheCheckedBytesThatNoWriterOfTheInstallerReaches) {
    const std::string release = NoiseBytes(200000, 21);
    const fs::path downloads = dir / "Downloads";
    fs::create_directories(downloads);
    DownloadTarget target;
    const std::shared_ptr<const VerifiedFile> file = CheckedInstaller(downloads, release, target);
    // Another program that holds the installer open for writing.
    const int writer = ::open(target.InstallerPath().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);

    std::string error;
    ASSERT_TRUE(Cache().Keep(*file, "2.0", "", &error)) << error;
    ASSERT_EQ(::pwrite(writer, "changed", 7, 1000), 7);
    ::close(writer);
    const std::optional<BaseCache::Record> record = Cache().Read();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->size, static_cast<std::int64_t>(release.size()));
    EXPECT_EQ(record->sha256, Sha256Of(release));
    EXPECT_EQ(record->version, "2.0");
    EXPECT_TRUE(ReadFile(Cache().BasePath()) == release) << "the writer reached the base";
    EXPECT_NE(record->file, file->File().Identity()) << "a copy, not the installer's inode";
    EXPECT_EQ(fs::status(Cache().BasePath()).permissions(), fs::owner_read | fs::owner_write);
    EXPECT_EQ(fs::status(Cache().Folder()).permissions(), fs::owner_all);
    // The download's files stay the download's: the installation removes them.
    EXPECT_TRUE(fs::exists(target.InstallerPath()));
    EXPECT_TRUE(fs::exists(target.RecordPath()));
}

TEST_F(BaseCacheTest, ABaseIsOpenedOnlyWhileItIsTheRecordedFileWithTheRecordedBytes) {
    const std::string release = NoiseBytes(100000, 22);
    const std::string sha256 = Sha256Of(release);
    const fs::path victim = dir / "victim";
    enum class Change { None, RecordGone, BaseGone, BaseReplaced, BytesChanged, BaseCut, SymbolicLink, Fifo, OtherSha };
    struct Case {
        const char* name;
        Change change;
        const char* reason;  // "" when the base opens
    };
    const Case cases[] = {
        {"as kept", Change::None, ""},
        {"the record deleted", Change::RecordGone, BaseCache::kNoBase},
        {"the base deleted", Change::BaseGone, BaseCache::kNoBase},
        {"another file at the base's name", Change::BaseReplaced, BaseCache::kNoBase},
        {"the base's bytes changed in place", Change::BytesChanged, BaseCache::kBaseChanged},
        {"the base cut short", Change::BaseCut, BaseCache::kBaseChanged},
        {"a link planted at the base's name", Change::SymbolicLink, BaseCache::kNoBase},
        {"a FIFO planted at the base's name", Change::Fifo, BaseCache::kNoBase},
        {"a patch made from other bytes", Change::OtherSha, BaseCache::kBaseChanged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::shared_ptr<const VerifiedFile> file = Checked(dir / "installed", release);
        std::string error;
        ASSERT_TRUE(Cache().Keep(*file, "2.0", "", &error)) << error;
        const fs::path base = Cache().BasePath();
        std::string from = sha256;
        WriteFile(victim, release);
        switch (c.change) {
            case Change::None: break;
            case Change::RecordGone: fs::remove(fs::path(Cache().Folder()) / "base.json"); break;
            case Change::BaseGone: fs::remove(base); break;
            case Change::BaseReplaced:
                fs::remove(base);
                WriteFile(base, release);
                fs::permissions(base, fs::owner_read | fs::owner_write);
                break;
            case Change::BytesChanged: {
                std::string changed = release;
                changed[5000] ^= 0x20;
                // In place: the same inode, so only the bytes tell.
                std::ofstream(base.string(), std::ios::binary | std::ios::in | std::ios::out).write(changed.data(),
                                                                                               changed.size());
                break;
            }
            case Change::BaseCut: fs::resize_file(base, release.size() - 1); break;
            case Change::SymbolicLink:
                fs::remove(base);
                fs::create_symlink(victim, base);
                break;
            case Change::Fifo:
                fs::remove(base);
                ASSERT_EQ(::mkfifo(base.c_str(), 0600), 0);
                break;
            case Change::OtherSha: from = Sha256Of("other"); break;
        }
        std::int64_t size = 0;
        std::string reason;
        const Platform::FileHandle opened = Cache().OpenBase(from, size, reason);
        if (c.reason[0] == '\0') {
            EXPECT_TRUE(opened.IsOpen()) << reason;
            EXPECT_EQ(size, static_cast<std::int64_t>(release.size()));
        } else {
            EXPECT_FALSE(opened.IsOpen());
            EXPECT_EQ(reason, c.reason);
        }
        EXPECT_TRUE(ReadFile(victim) == release) << "what a planted link points to is never touched";
        fs::remove_all(Cache().Folder());
    }
}

TEST_F(BaseCacheTest, FailedPatchesAreRememberedUntilTheNextBaseReplacesThem) {
    const std::string v1 = NoiseBytes(50000, 23);
    std::string error;
    ASSERT_TRUE(Cache().Keep(*Checked(dir / "v1", v1), "1.0", "", &error)) << error;
    EXPECT_TRUE(Cache().Read()->failedPatches.empty());
    ASSERT_TRUE(Cache().RecordFailedPatch(std::string(64, 'A'), &error)) << error;
    ASSERT_TRUE(Cache().RecordFailedPatch(std::string(64, 'b'), &error)) << error;
    EXPECT_EQ(Cache().Read()->failedPatches, (std::vector<std::string>{std::string(64, 'a'), std::string(64, 'b')}));

    const std::string v2 = NextVersion(v1);
    ASSERT_TRUE(Cache().Keep(*Checked(dir / "v2", v2), "2.0", "", &error)) << error;
    const std::optional<BaseCache::Record> record = Cache().Read();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->version, "2.0");
    EXPECT_EQ(record->sha256, Sha256Of(v2));
    EXPECT_TRUE(record->failedPatches.empty()) << "patches against the old base mean nothing for the new one";
    EXPECT_TRUE(ReadFile(Cache().BasePath()) == v2);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Cache().Folder())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"base", "base.json", "previous", "previous.json"}))
        << "one base and the release before it, nothing half-made beside them";
}

TEST_F(BaseCacheTest, ABaseKeptWithoutItsSha256IsHashedOnceWhenItIsAskedFor) {
    // A release whose item states no SHA-256: the download took none, and keeping the base costs
    // no second pass over its bytes.
    const std::string release = NoiseBytes(70000, 24);
    WriteFile(dir / "installed", release);
    const VerifiedFile file(OpenForReading(dir / "installed"), static_cast<std::int64_t>(release.size()), Md5Of(release),
                            "");
    std::string error;
    ASSERT_TRUE(Cache().Keep(file, "2.0", "", &error)) << error;
    EXPECT_EQ(Cache().Read()->sha256, "");
    const std::optional<BaseCache::Record> hashed = Cache().ReadWithSha256();
    ASSERT_TRUE(hashed);
    EXPECT_EQ(hashed->sha256, Sha256Of(release));
    EXPECT_EQ(Cache().Read()->sha256, Sha256Of(release)) << "recorded for the next time";

    // A base that is not the recorded file any more gives nothing to hash.
    ASSERT_TRUE(Cache().Keep(file, "2.0", "", &error)) << error;
    fs::remove(Cache().BasePath());
    WriteFile(Cache().BasePath(), release);
    EXPECT_FALSE(Cache().ReadWithSha256());
}

namespace {

class DeltaDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        v1 = NoiseBytes(400000, 31);
        v2 = NextVersion(v1);
        // New bytes enough that the patch is long enough for a cut one to be resumed rather than
        // started again.
        v2.insert(100000, NoiseBytes(60000, 32));
        patch = MakePatch(work.Path(), v1, v2);
        ASSERT_GT(patch.size(), 40000u);
        server.ServeFile("/dl/Setup.exe", v2);
        std::string error;
        ASSERT_TRUE(Cache().Keep(*Checked(work / "installed", v1), "1.0", "", &error)) << error;
    }

    BaseCache Cache() const { return BaseCache((dir / "cache" / "ABC").string()); }

    DownloadInfo Info(const std::string& patchPath, const std::string& patchBytes) {
        DownloadInfo info;
        info.url = server.Url("/dl/Setup.exe");
        info.destination = (dir / "Downloads" / "Setup.exe").string();
        info.checksum = Md5Of(v2);
        info.sha256 = Sha256Of(v2);
        info.expectedSize = static_cast<std::int64_t>(v2.size());
        info.version = "2.0";
        info.recordPath = (dir / "records" / "soft_ABC.json").string();
        info.patch = DownloadPatch{server.Url(patchPath), static_cast<std::int64_t>(patchBytes.size()),
                                   Sha256Of(patchBytes), Sha256Of(v1), Cache().Folder()};
        fs::create_directories(dir / "Downloads");
        return info;
    }

    DownloadStatus Run(const DownloadInfo& info) {
        downloader.Start(info);
        EXPECT_TRUE(WaitUntil([&] {
            const DownloadStatus status = downloader.GetStatus();
            return status != DownloadStatus::Idle && status != DownloadStatus::Downloading;
        }, 30000));
        downloader.Stop();
        return downloader.GetStatus();
    }

    // What the cache's folder holds besides the base and its record.
    std::vector<std::string> Leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Cache().Folder())) {
            const std::string name = entry.path().filename().string();
            if (name != "base" && name != "base.json") names.push_back(name);
        }
        return names;
    }

    TempDir dir;
    TempDir work;
    TestServer server;
    BackgroundDownloader downloader;
    std::string v1;
    std::string v2;
    std::string patch;
};

}  // namespace

TEST_F(DeltaDownloadTest, TheReleaseIsMadeFromThePatchAloneAndHandedOverLikeADownload) {
    server.ServeFile("/dl/Setup.exe.zst", patch);
    LogCapture capture;
    const DownloadInfo info = Info("/dl/Setup.exe.zst", patch);
    ASSERT_EQ(StatusName(Run(info)), std::string("Completed")) << downloader.GetDeltaFailure() << capture.All();
    EXPECT_TRUE(ReadFile(info.destination) == v2);
    EXPECT_EQ(downloader.GetChecksum(), Md5Of(v2));
    EXPECT_EQ(downloader.GetSha256(), Sha256Of(v2));
    EXPECT_EQ(downloader.GetExtension(), ".exe");
    EXPECT_EQ(downloader.GetDeltaFailure(), "");
    EXPECT_DOUBLE_EQ(downloader.GetProgress(), 1.0);
    const std::shared_ptr<const VerifiedFile> verified = downloader.TakeVerifiedFile();
    ASSERT_TRUE(verified);
    EXPECT_EQ(verified->Sha256(), Sha256Of(v2));
    EXPECT_TRUE(Platform::NamesSameFile(info.destination, verified->File())) << "the checked inode itself";
    EXPECT_EQ(DownloadTarget(info.destination, info.recordPath, ReleaseOf(info)).Inspect().found,
              DownloadTarget::Found::Installer)
        << "recorded as the updater's own, as a download is";
    EXPECT_FALSE(fs::exists(info.destination + ".part"));
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].target, "/dl/Setup.exe.zst") << "the whole release is never asked for";
    EXPECT_TRUE(Leftovers().empty()) << "the patch goes once applied";
    EXPECT_TRUE(AtLevel(capture, "warning").empty() && AtLevel(capture, "error").empty()) << capture.All();
}

TEST_F(DeltaDownloadTest, EveryFailureEndsFailedWithItsReasonAndLeavesNothingBehind) {
    std::string corrupt = patch;
    corrupt[corrupt.size() / 2] ^= 0x55;
    const std::string garbage = NoiseBytes(50000, 41);
    // A sound patch that makes another file of the release's size (a publisher's slip).
    std::string other = v2;
    other[other.size() / 3] ^= 0x01;
    const std::string otherFile = MakePatch(work.Path(), v1, other);

    enum class Base { Kept, Changed, Gone };
    struct Case {
        const char* name;
        Base base;
        std::string served;  // "" = the patch's path answers 404
        std::string stated;  // the bytes whose size and SHA-256 the release item lists
        const char* reason;
        std::size_t requests;
    };
    const Case cases[] = {
        {"the base changed since it was kept", Base::Changed, patch, patch, BaseCache::kBaseChanged, 0},
        {"the base is gone", Base::Gone, patch, patch, BaseCache::kNoBase, 0},
        {"the patch is not on the server", Base::Kept, "", patch, "patch not available (HTTP 404)", 1},
        {"the patch's bytes are not its SHA-256's", Base::Kept, corrupt, patch, "patch digest wrong", 1},
        {"the patch is longer than stated", Base::Kept, patch + "tail", patch, "patch download failed", 1},
        {"the patch is no zstd frame", Base::Kept, garbage, garbage, "zstd error: the patch is no whole zstd frame", 1},
        {"the patch makes another file", Base::Kept, otherFile, otherFile, "result digest wrong", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        ASSERT_TRUE(Cache().Keep(*Checked(work / "installed", v1), "1.0", "", &error)) << error;
        if (c.base == Base::Changed) WriteFile(Cache().BasePath(), NextVersion(v1, 14).substr(0, v1.size()));
        if (c.base == Base::Gone) fs::remove(Cache().BasePath());
        server.Remove("/dl/p.zst");
        if (!c.served.empty()) server.ServeFile("/dl/p.zst", c.served);
        server.ClearRequests();
        LogCapture capture;

        const DownloadInfo info = Info("/dl/p.zst", c.stated);
        EXPECT_EQ(StatusName(Run(info)), std::string("Failed"));
        EXPECT_EQ(downloader.GetDeltaFailure(), c.reason);
        EXPECT_EQ(server.RequestCount(), c.requests);
        // The caller logs the one warning of the fallback; the downloader says why at info.
        EXPECT_TRUE(AtLevel(capture, "warning").empty() && AtLevel(capture, "error").empty()) << capture.All();
        EXPECT_FALSE(fs::exists(info.destination)) << "no release file";
        EXPECT_FALSE(fs::exists(info.destination + ".part")) << "no partial file";
        EXPECT_FALSE(fs::exists(info.recordPath)) << "no record of a download";
        if (fs::exists(Cache().Folder())) {
            EXPECT_TRUE(Leftovers().empty()) << "no patch left in the cache";
        }
    }
}

// A cut patch is resumed like any download while its record vouches for it; one whose record was
// lost (a cleaned state, a crash) is no file of the updater's any more: it is left as it is, and
// the patch is fetched whole under the next free name, never held up by it.
TEST_F(DeltaDownloadTest, ACutPatchIsResumedLikeAnyDownloadAndOneWithoutItsRecordIsFetchedAgain) {
    for (const bool recordKept : {true, false}) {
        SCOPED_TRACE(recordKept ? "record kept" : "record gone");
        server.ClearRequests();
        TestServer::Response cut;
        cut.closeAfter = patch.size() - 5000;
        server.ServeFile("/dl/p.zst", patch, cut);
        const DownloadInfo info = Info("/dl/p.zst", patch);
        fs::remove(info.destination);
        EXPECT_EQ(StatusName(Run(info)), std::string("Interrupted"));
        EXPECT_LE(downloader.GetProgress(), BackgroundDownloader::kPatchShare) << "the patch's part of the progress";
        EXPECT_GT(downloader.GetProgress(), 0.5);
        if (!recordKept) fs::remove(Cache().PatchTarget(DownloadRelease{}).RecordPath());

        server.ServeFile("/dl/p.zst", patch);
        EXPECT_EQ(StatusName(Run(info)), std::string("Completed")) << downloader.GetDeltaFailure();
        EXPECT_TRUE(ReadFile(info.destination) == v2);
        ASSERT_EQ(server.RequestCount(), 2u);
        EXPECT_EQ(server.Requests()[1].Header("Range"),
                  recordKept ? "bytes=" + std::to_string(patch.size() - 5000 - DownloadTarget::kResumeOverlap) + "-"
                             : std::string());
        EXPECT_EQ(Leftovers(), recordKept ? std::vector<std::string>{} : std::vector<std::string>{"patch.part"});
        fs::remove(info.recordPath);
        fs::remove(fs::path(Cache().Folder()) / "patch.part");
    }
}

TEST_F(DeltaDownloadTest, AFullDiskFailsTheApplyingBeforeAnyByteIsWritten) {
    // The result is written through a shared mapping: without its space reserved first, a page
    // that finds the disk full would end the process instead of failing the delta update.
    const fs::path small = dir / "small-disk";
    fs::create_directories(small);
    if (::geteuid() != 0 ||
        std::system(("mount -t tmpfs -o size=256k tmpfs '" + small.string() + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "needs root and tmpfs mounts to make a small disk";
    }
    server.ServeFile("/dl/p.zst", patch);
    DownloadInfo info = Info("/dl/p.zst", patch);
    info.destination = (small / "Setup.exe").string();
    const DownloadStatus status = Run(info);
    const bool left = fs::exists(info.destination) || fs::exists(info.destination + ".part");
    EXPECT_EQ(std::system(("umount '" + small.string() + "'").c_str()), 0) << "the small disk stays mounted at " << small;
    EXPECT_EQ(StatusName(status), std::string("Failed"));
    EXPECT_NE(downloader.GetDeltaFailure().find("patch not applied: cannot reserve"), std::string::npos)
        << downloader.GetDeltaFailure();
    EXPECT_NE(downloader.GetDeltaFailure().find("No space left on device"), std::string::npos);
    EXPECT_FALSE(left) << "nothing half-made is left";
}

TEST_F(DeltaDownloadTest, AReleaseWhoseLinkNamesNoExtensionIsNamedLikeTheReleaseItWasMadeFrom) {
    // A full download learns a ZIP release's ".zip" from its answer's Content-Disposition; a
    // patch's answer says nothing of the release, so its base's name does (the bytes still decide).
    server.ServeFile("/dl/p.zst", patch);
    struct Case {
        const char* name;
        const char* releaseLink;
        const char* baseExtension;
        const char* extension;
    };
    const Case cases[] = {
        {"the link names none: the base's", "/get?id=5", ".zip", ".zip"},
        {"the link names one: the link's", "/dl/Setup.exe", ".zip", ".exe"},
        {"neither names one", "/get?id=5", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        ASSERT_TRUE(Cache().Keep(*Checked(work / "installed", v1), "1.0", c.baseExtension, &error))
            << error;
        EXPECT_EQ(Cache().Read()->extension, c.baseExtension);
        fs::remove_all(dir / "Downloads");
        DownloadInfo info = Info("/dl/p.zst", patch);
        info.url = server.Url(c.releaseLink);
        ASSERT_EQ(StatusName(Run(info)), std::string("Completed")) << downloader.GetDeltaFailure();
        EXPECT_EQ(downloader.GetExtension(), c.extension);
    }
}
