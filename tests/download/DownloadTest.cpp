// The background downloader against the in-process HTTP server: resume, restarts, size and
// checksum checks, stop and failures, and the files it may touch (only its own). Files are real
// files in a temporary folder: the download is Setup.exe.part until checked, then Setup.exe.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "download/BackgroundDownloader.h"
#include "download/FileChecksum.h"
#include "platform/Process.h"
#include "support/ClosedPort.h"
#include "support/InstallTestSupport.h"
#include "support/OwnDownload.h"
#include "support/TestBytes.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"

using namespace Velmora::UpdateManager;
using Velmora::TestSupport::LogCapture;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::TestServer;
using Velmora::TestSupport::WaitUntil;
using Velmora::TestSupport::WriteFile;
using Velmora::TestSupport::WriteOwnFile;
namespace fs = boost::filesystem;

namespace {

// The body comes from a size and a seed, so a test can ask for content of its own; the cases that
// download afresh use seed 11 where the others take the default 7.
std::string Body(std::size_t size, unsigned seed = 7) { return Velmora::TestSupport::NoiseBytes(size, seed); }
std::string Md5(const std::string& data) { return Velmora::TestSupport::Md5Of(data); }
std::string Sha256(const std::string& data) { return Velmora::TestSupport::Sha256Of(data); }

// Serves `body` in pieces of one transfer chunk with a pause after each, so that a test can act
// while the transfer runs (the body stops early when the client goes away).
void ServePaced(TestServer& server, const std::string& path, std::string body, int pauseMs) {
    // The handler takes over the body because it runs on requests that come after this function
    // has returned, when the parameter is gone.
    server.SetRawHandler(path, [body = std::move(body), pauseMs](const TestServer::Request&,
                                                                  TestServer::Connection& connection) {
        // The header promises the whole body up front, so a transfer that ends early is short of
        // its announced length and cannot pass for a complete one.
        if (!connection.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")) return;
        // The last piece may be shorter, since substr stops at the end of the body. The pauses set
        // how long a test has to act: 100 pieces with 20 ms after each take at least 2 seconds.
        for (std::size_t at = 0; at < body.size(); at += 8192) {
            if (!connection.Write(body.substr(at, 8192)) || !connection.Sleep(pauseMs)) return;
        }
    });
}

// Bodies without a length: ended by the close, or chunked (in 300-byte chunks), or chunked
// without an end (the body repeats until the client goes away).
enum class Unsized { CloseDelimited, Chunked, EndlessChunked };

void ServeUnsized(TestServer& server, const std::string& path, std::string body, Unsized kind) {
    TestServer::Response response;
    response.body = std::move(body);
    // The three flags belong together. A close-delimited body has neither a length nor chunks, so
    // the connection must not be kept alive: its close is what ends the body. The two chunked
    // kinds mark their own end, or with endless never do, and keep the connection.
    response.noContentLength = kind == Unsized::CloseDelimited;
    response.keepAlive = kind != Unsized::CloseDelimited;
    response.chunked = kind != Unsized::CloseDelimited;
    response.chunkSize = 300;
    response.endless = kind == Unsized::EndlessChunked;
    server.SetResponse(path, response);
}

// Idle and Downloading are the two states that are not final. A wait on this with a downloader
// that has run before relies on Start having replaced the earlier final status by the time it
// returns; otherwise the wait would end at once on the old result.
bool Finished(DownloadStatus status) {
    return status == DownloadStatus::Interrupted || status == DownloadStatus::Paused ||
           status == DownloadStatus::Completed || status == DownloadStatus::Failed;
}

// Gives failed comparisons a readable word instead of a number. Callers wrap one side in
// std::string, because EXPECT_EQ on two plain char pointers would compare addresses, not text.
const char* Name(DownloadStatus status) {
    // Indexed by the enum's numeric value, so the order here must be that of DownloadStatus; a
    // status added or moved there needs the same change here, and one past the end would read
    // outside the array.
    static const char* const names[] = {"Idle", "Downloading", "Interrupted", "Paused", "Completed", "Failed"};
    return names[static_cast<int>(status)];
}

// GoogleTest builds a new fixture for each test, so every test begins with its own server, an
// empty folder and a downloader that has not run. Cases looped over inside one test share all
// three, which is why many loops remove files, clear the request list or make a downloader of
// their own.
class DownloadTest : public ::testing::Test {
protected:
    // A release that names no size unless `expectedSize` is given.
    DownloadInfo Info(const std::string& urlPath, const std::string& checksum, std::int64_t downloadedSize = 0,
                      std::int64_t expectedSize = 0) {
        // The defaults describe a release without a stated size and a caller that claims nothing
        // on disk. Tests change single fields afterwards; fields that identify the release have to
        // be set before OwnPartial is called, since a file recorded for another release is not
        // resumed.
        DownloadInfo info;
        info.url = server.Url(urlPath);
        info.destination = Final().string();
        info.checksum = checksum;
        info.expectedSize = expectedSize;
        info.downloadedSize = downloadedSize;
        info.version = "2.0";
        info.recordPath = (dir / "records" / "soft_ABC.json").string();
        return info;
    }

    static DownloadTarget TargetOf(const DownloadInfo& info) {
        // Built from the same destination, record path and release as the download itself, so what
        // the test plants or inspects is judged by the same record that the downloader reads.
        return DownloadTarget(info.destination, info.recordPath, ReleaseOf(info));
    }

    // A partial download an earlier run of the updater left for `info`'s release.
    void OwnPartial(const DownloadInfo& info, const std::string& content) {
        // Writes the file and its record together. A plain WriteFile at this name would count as a
        // stranger's file, and the download would refuse to start instead of resuming.
        WriteOwnFile(TargetOf(info), Partial(), content);
    }

    // Starts and waits for the task's final status.
    DownloadStatus Run(const DownloadInfo& info) {
        // Joins the three steps that tests without a part in the running transfer need. Tests that
        // act while bytes arrive call Start themselves and wait for a point in the progress or the
        // file.
        downloader.Start(info);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a timeout the Stop below still ends the task, and the caller sees
        // a status other than the one it hoped for.
        EXPECT_TRUE(WaitUntil([&] { return Finished(downloader.GetStatus()); }, 30000));
        // Stopping after a final status leaves that status as it is, so a finished download is
        // still reported as Completed. It also makes sure that the task is over before the test
        // looks at the files.
        downloader.Stop();
        return downloader.GetStatus();
    }

    fs::path Final() const { return dir / "Setup.exe"; }
    fs::path Partial() const { return dir / "Setup.exe.part"; }
    // The checked download, under its own name.
    std::string File() const { return ReadFile(Final()); }

    TestServer server;
    TempDir dir;
    // Declared last and therefore destroyed first: its destructor ends a task still running before
    // the folder it writes into and the server it reads from go away.
    BackgroundDownloader downloader;
};

}  // namespace

TEST_F(DownloadTest, FreshDownloadCompletesWithChecksumAndExtension) {
    // Several of the 1 MiB blocks in which the checksum is taken while writing, and a part block.
    const std::string body = Body(3 * 1024 * 1024 + 12345);
    // The body is 3158073 bytes, three whole blocks of 1048576 and a rest of 12345, so a digest
    // that dropped or repeated the last part block would differ.
    server.ServeFile("/dl/Setup.exe", body);
    LogCapture capture({"download"});
    DownloadInfo info = Info("/dl/Setup.exe", Md5(body), 0, static_cast<std::int64_t>(body.size()));
    info.url = server.HostPort() + "/dl/Setup.exe";  // no scheme: plain HTTP
    EXPECT_EQ(Name(Run(info)), std::string("Completed"));
    EXPECT_TRUE(File() == body);
    EXPECT_EQ(downloader.GetChecksum(), Md5(body));
    // Two separate calculations must agree: the digest reported by the downloader and one taken
    // afresh from the finished file.
    EXPECT_EQ(downloader.GetChecksum(), ComputeFileChecksum(dir / "Setup.exe"));
    EXPECT_EQ(downloader.GetExtension(), ".exe");
    EXPECT_DOUBLE_EQ(downloader.GetProgress(), 1.0);
    EXPECT_FALSE(fs::exists(Partial())) << "the partial name goes once the file is checked";
    EXPECT_EQ(TargetOf(info).Inspect().found, DownloadTarget::Found::Installer) << "recorded as the updater's own";
    // Fatal, because the next line indexes the first request. A single request without a Range
    // also shows that a fresh download neither probes the server first nor asks for a part.
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_FALSE(server.Requests()[0].HasHeader("Range"));
    const std::string quoted = "\"" + info.destination + "\"";
    EXPECT_TRUE(capture.Contains("HttpDownload Start " + info.url + " -> " + quoted + " (expected size: " +
                                 std::to_string(body.size()) + ", checksum: " + Md5(body) + ")\n"))
        << capture.All();
    EXPECT_TRUE(capture.Contains("Download complete (" + quoted + ")"));
    EXPECT_TRUE(capture.Contains("Checksum : '" + Md5(body) + "'. Expected: '" + Md5(body) + "'"));
}

TEST_F(DownloadTest, EveryWayTheBodyArrivesGivesTheSameCheckedFile) {
    // Several hand-overs of moved bytes to the digests and several hash blocks, and a part of each.
    const std::string body = Body(9 * 1024 * 1024 + 4321);
    server.ServeFile("/dl/Setup.exe", body);
    ServeUnsized(server, "/chunked", body, Unsized::Chunked);
    ServeUnsized(server, "/nolength", body, Unsized::CloseDelimited);
    // The headers and the first bytes in one write: those are read with the headers, the rest
    // can be moved from the socket.
    server.SetRawHandler("/withheaders", [&body](const TestServer::Request&, TestServer::Connection& connection) {
        // Content-Length covers the whole body although just its first 100000 bytes go out in this
        // write, so the client must count those it received together with the headers towards the
        // total.
        if (!connection.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body.substr(0, 100000))) {
            return;
        }
        connection.Write(body.substr(100000));
    });
    struct Case {
        const char* name;
        const char* urlPath;
        // For the resumed case this is 5242880 bytes; the transfer then begins 32768 bytes
        // earlier, at 5210112, and the digests must still cover everything before that point.
        std::size_t partial;  // bytes an earlier run left
    };
    const Case cases[] = {
        {"length-framed (moved from a plain socket)", "/dl/Setup.exe", 0},
        {"length-framed, resumed from 5 MiB", "/dl/Setup.exe", 5 * 1024 * 1024},
        {"first bytes with the headers", "/withheaders", 0},
        {"chunked (received)", "/chunked", 0},
        {"close-delimited (received)", "/nolength", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left a finished installer here. Without this, a later case could find
        // the right bytes in a file that it did not download.
        fs::remove(Final());
        DownloadInfo info = Info(c.urlPath, Md5(body), 0, static_cast<std::int64_t>(body.size()));
        // Set before OwnPartial, so that the partial file is recorded for the very release that
        // Run is given.
        info.sha256 = Sha256(body);
        if (c.partial > 0) OwnPartial(info, body.substr(0, c.partial));
        EXPECT_EQ(Name(Run(info)), std::string("Completed"));
        EXPECT_TRUE(File() == body) << "the file does not hold the body";
        // Both digests are compared in every case, as the bytes reach them by different ways:
        // moved from the socket, received into memory, or already on disk from the earlier run.
        EXPECT_EQ(downloader.GetChecksum(), Md5(body));
        EXPECT_EQ(downloader.GetSha256(), Sha256(body));
    }
}

TEST_F(DownloadTest, WhatIsOnDiskWhileTheBodyPausesIsExactlyItsStart) {
    // The first bytes come with the headers (read into memory), the next ones straight from the
    // socket; a kill during the pause leaves what is on disk, which the next run resumes.
    const std::string body = Body(3 * 1024 * 1024);
    // Sends 200000 bytes, pauses for 3 seconds and then sends the rest. The pause is the window in
    // which the test reads the partial file.
    server.SetRawHandler("/dl/Setup.exe", [&body](const TestServer::Request&, TestServer::Connection& connection) {
        if (!connection.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body.substr(0, 200000)) ||
            !connection.Sleep(3000)) {
            return;
        }
        connection.Write(body.substr(200000));
    });
    // Start and not Run, since the file has to be looked at while the transfer is still open.
    downloader.Start(Info("/dl/Setup.exe", Md5(body), 0, static_cast<std::int64_t>(body.size())));
    // The limit of 2500 ms is shorter than the server's pause of 3000 ms. Bytes that reached the
    // file only when the body went on would come too late, so the wait proves that they are
    // written during the silence.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(Partial()) && fs::file_size(Partial()) >= 200000; }, 2500));
    // Read once into memory and compared by its own length, because the file may grow at any
    // moment. A gap, or space reserved beyond the data, would show as a difference from the body.
    const std::string onDisk = ReadFile(Partial());
    EXPECT_TRUE(onDisk == body.substr(0, onDisk.size())) << "the partial file is not the start of the body";
    EXPECT_TRUE(WaitUntil([&] { return Finished(downloader.GetStatus()); }, 30000));
    EXPECT_EQ(Name(downloader.GetStatus()), std::string("Completed"));
    EXPECT_TRUE(File() == body);
}

// Resuming steps back 32768 bytes from the end of what is on disk: 100000 - 32768 = 67232. The
// release names no checksum here, so the download completes although its first part is marker
// bytes, and they can be inspected afterwards.
TEST_F(DownloadTest, PartialFileResumesThirtyTwoKilobytesBeforeItsEnd) {
    const std::string body = Body(150000);
    server.ServeFile("/dl/Setup.exe", body);
    // Marker bytes show where the transfer started writing.
    OwnPartial(Info("/dl/Setup.exe", "", 100000), std::string(100000, 'X'));
    LogCapture capture({"download"});
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", "", 100000))), std::string("Completed"));
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=67232-");
    // A second Range header would leave it to the server which one counts, so exactly one may be
    // sent.
    EXPECT_EQ(server.Requests()[0].HeaderCount("Range"), 1);
    const std::string file = File();
    // Fatal, because substr below throws when the file is shorter than the offset. A longer file
    // would mean that the answer was written at the wrong place.
    ASSERT_EQ(file.size(), body.size());
    EXPECT_EQ(file.substr(0, 67232), std::string(67232, 'X'));
    EXPECT_TRUE(file.substr(67232) == body.substr(67232));
    EXPECT_TRUE(capture.Contains("No expected checksum for " + (dir / "Setup.exe").string() + ". Can't verify download."));
}

TEST_F(DownloadTest, ResumedDownloadWithChecksumIsVerifiedFromTheFile) {
    const std::string body = Body(150000);
    server.ServeFile("/dl/Setup.exe", body);
    // 90000 bytes give an offset of 90000 - 32768 = 57232. The first 57232 bytes never cross the
    // network in this run, so the expected digest can come out only if they are read back from the
    // file.
    OwnPartial(Info("/dl/Setup.exe", Md5(body)), body.substr(0, 90000));
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body)))), std::string("Completed"));
    EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=57232-");
    EXPECT_TRUE(File() == body);
    EXPECT_EQ(downloader.GetChecksum(), Md5(body));
}

TEST_F(DownloadTest, SmallPartialFileIsRewrittenFromTheStartInPlace) {
    const std::string body = Body(50000);
    server.ServeFile("/dl/Setup.exe", body);
    // 30000 bytes are less than the step back of 32768, so the offset is 0 and a whole download is
    // requested. The markers must all be gone at the end, or the checksum would not match.
    OwnPartial(Info("/dl/Setup.exe", Md5(body), 30000), std::string(30000, 'X'));
    struct stat before {};
    ASSERT_EQ(::stat(Partial().c_str(), &before), 0);
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body), 30000))), std::string("Completed"));
    EXPECT_FALSE(server.Requests()[0].HasHeader("Range"));
    struct stat after {};
    ASSERT_EQ(::stat(Final().c_str(), &after), 0);
    // A rename keeps the inode, so the number can be compared across the two names. A new number
    // would mean that a new file was made instead of the old one being overwritten.
    EXPECT_EQ(before.st_ino, after.st_ino) << "the partial file is overwritten, not deleted";
    EXPECT_TRUE(File() == body);
}

// The caller claims 5000 bytes while nothing is on disk. The offset follows the file that is
// found, not the claim; trusting the claim would leave a hole at the start.
TEST_F(DownloadTest, CallerSizeWithoutAFileStartsAtZero) {
    const std::string body = Body(40000);
    server.ServeFile("/dl/Setup.exe", body);
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body), 5000))), std::string("Completed"));
    EXPECT_FALSE(server.Requests()[0].HasHeader("Range"));
    EXPECT_TRUE(File() == body);
}

TEST_F(DownloadTest, RangeIgnoredByTheServerRewritesTheFileFromByteZero) {
    const std::string body = Body(150000);
    // With the last argument set, the server answers a Range request with the whole body. Written
    // at the offset, that body would give a file of 67232 + 150000 = 217232 bytes.
    server.ServeFile("/dl/Setup.exe", body, TestServer::Response(), true);
    // Run with and without a checksum: without one, nothing after the transfer would notice a
    // misplaced body, so the writing itself has to be right.
    for (const bool withChecksum : {true, false}) {
        fs::remove(Final());
        // The leftover is recorded for the same checksum, or lack of one, as the run that follows;
        // otherwise it would belong to another release and no resume would be tried.
        OwnPartial(Info("/dl/Setup.exe", withChecksum ? Md5(body) : ""), std::string(100000, 'X'));
        server.ClearRequests();
        LogCapture capture;
        EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", withChecksum ? Md5(body) : ""))), std::string("Completed"))
            << withChecksum;
        EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=67232-");
        EXPECT_EQ(fs::file_size(Final()), body.size());
        EXPECT_TRUE(File() == body) << "the whole body must replace the file, not land at the offset";
        EXPECT_DOUBLE_EQ(downloader.GetProgress(), 1.0);
        EXPECT_TRUE(capture.Contains("Range ignored by the server")) << capture.All();
        if (withChecksum) {
            EXPECT_EQ(downloader.GetChecksum(), Md5(body));
        }
    }
}

TEST_F(DownloadTest, ALeftoverThatIsNotTheStartOfTheReleaseIsDownloadedAfreshOnce) {
    struct Case {
        const char* name;
        std::size_t partial;       // bytes of our own partial file before the start
        std::size_t serverSize;    // the server's file
        std::int64_t releaseSize;  // the release's size; 0 = not stated
        const char* firstRange;    // Range of the first request; "" = none
    };
    // In the first three rows the resume offset is at or past the end of the server's file: 67232
    // against 50000, 7232 against 5000, and 67232 against 67232. The last byte is always at total
    // - 1, so a range starting at the total is refused too. The last two rows are decided from the
    // release's size before a request is made.
    const Case cases[] = {
        // The server answers the resume with 416: its file is shorter than our offset.
        {"416, large partial", 100000, 50000, 0, "bytes=67232-"},
        {"416, small partial", 40000, 5000, 0, "bytes=7232-"},
        {"416 with the total equal to the offset", 100000, 67232, 0, "bytes=67232-"},
        // As long as the release or longer: not resumed at all.
        {"as long as the release", 80000, 80000, 80000, ""},
        {"longer than the release", 120000, 80000, 80000, ""},
    };
    for (const auto& c : cases) {
        const std::string body = Body(c.serverSize, 11);
        server.ServeFile("/dl/Setup.exe", body);
        server.ClearRequests();
        fs::remove(Final());
        // A downloader of its own for each case, because one downloader starts afresh just once;
        // the shared one would have used that up in the first case.
        BackgroundDownloader fresh;  // one run of the updater
        const DownloadInfo info = Info("/dl/Setup.exe", Md5(body), static_cast<std::int64_t>(c.partial), c.releaseSize);
        OwnPartial(info, std::string(c.partial, 'X'));
        LogCapture capture;
        fresh.Start(info);
        ASSERT_TRUE(WaitUntil([&] { return Finished(fresh.GetStatus()); }, 30000)) << c.name;
        fresh.Stop();
        EXPECT_EQ(Name(fresh.GetStatus()), std::string("Completed")) << c.name << "\n" << capture.All();
        EXPECT_TRUE(File() == body) << c.name;
        EXPECT_EQ(fresh.GetFreshStarts(), 1) << c.name;
        EXPECT_DOUBLE_EQ(fresh.GetProgress(), 1.0) << c.name;
        const auto requests = server.Requests();
        ASSERT_FALSE(requests.empty()) << c.name;
        EXPECT_EQ(requests.front().Header("Range"), c.firstRange) << c.name;
        EXPECT_FALSE(requests.back().HasHeader("Range")) << c.name << ": the fresh download starts at byte 0";
        // A refused resume costs a request, so it takes two in all: the one with a Range and the
        // fresh one. A leftover ruled out by its size is dropped beforehand and takes one. The
        // empty firstRange tells the two kinds apart.
        EXPECT_EQ(requests.size(), *c.firstRange != '\0' ? 2u : 1u) << c.name;
        // Fatal, because the next line takes the first match. Exactly one such message also shows
        // that the fresh start did not repeat itself.
        ASSERT_EQ(capture.Matching("downloading it again from the start").size(), 1u) << c.name << "\n" << capture.All();
        EXPECT_TRUE(capture.Matching("downloading it again from the start")[0].find("| warning |") != std::string::npos);
    }
    {
        // Once in a run: a second 416 for the same downloader ends like any refused answer, so
        // a server that refuses every resume cannot keep the update going round.
        const std::string body = Body(50000, 11);
        server.ServeFile("/dl/Setup.exe", body);
        fs::remove(Final());
        const DownloadInfo info = Info("/dl/Setup.exe", Md5(body), 100000);
        OwnPartial(info, std::string(100000, 'X'));
        // This run spends the single fresh start of the fixture's downloader: its resume is
        // refused with 416 and it then downloads the whole file.
        EXPECT_EQ(Name(Run(info)), std::string("Completed"));
        fs::remove(Final());
        OwnPartial(info, std::string(100000, 'X'));
        server.ClearRequests();
        // The same leftover and the same server as before, but no fresh start remains. The run
        // ends after the refused request, with the count still at 1 and all 100000 bytes kept.
        EXPECT_EQ(Name(Run(info)), std::string("Interrupted"));
        EXPECT_EQ(server.RequestCount(), 1u);
        EXPECT_EQ(downloader.GetFreshStarts(), 1);
        EXPECT_EQ(fs::file_size(Partial()), 100000u) << "left for the next run";
    }
}

TEST_F(DownloadTest, FilesThatAreNotItsOwnAreNeverOpenedChangedOrRemoved) {
    // A user's file (or link) at the installer's or the partial name, one under a record that
    // names another inode, one of ours turned into a hard link: the download does not start and
    // every one of them stays as it was, its bytes and its mode.
    const std::string body = Body(150000);
    // The body is the real release and its size is given below, so a leftover of 100000 bytes
    // would be resumed at 67232 if it were the updater's. Ownership alone is what stops these
    // downloads.
    server.ServeFile("/dl/Setup.exe", body);
    const fs::path victim = dir / "victim.dat";
    const std::string precious = std::string(100000, 'P');
    enum class Kind { File, SymbolicLink, HardLink, RecordOfAnotherInode, OursHardLinked };
    struct Case {
        const char* name;
        Kind kind;
        bool atPartial;
        // The caller's own claim about what is on disk. Set to 100000, it describes the planted
        // file's length exactly, yet must not be taken as proof that the file is the updater's.
        std::int64_t downloadedSize;
    };
    const Case cases[] = {
        {"user file at the installer name", Kind::File, false, 0},
        {"user file at the partial name, resume", Kind::File, true, 100000},
        {"user file at the partial name, fresh", Kind::File, true, 0},
        {"symbolic link at the partial name", Kind::SymbolicLink, true, 100000},
        {"symbolic link at the installer name", Kind::SymbolicLink, false, 0},
        {"hard link at the partial name", Kind::HardLink, true, 100000},
        {"record naming another inode", Kind::RecordOfAnotherInode, true, 100000},
        {"our partial file hard-linked", Kind::OursHardLinked, true, 100000},
    };
    for (const auto& c : cases) {
        // A folder and a record for each case, so that no record from an earlier case can vouch
        // for a file planted in a later one.
        TempDir folder;
        DownloadInfo info = Info("/dl/Setup.exe", Md5(body), c.downloadedSize, 150000);
        info.destination = (folder / "Setup.exe").string();
        info.recordPath = (folder / "record.json").string();
        const DownloadTarget target = TargetOf(info);
        const fs::path at = c.atPartial ? target.PartialPath() : target.InstallerPath();
        WriteFile(victim, precious);
        // 0644 differs from the 0600 that downloads get, so a change of mode would show even where
        // the content was left alone.
        fs::permissions(victim, fs::perms(0644));
        switch (c.kind) {
            case Kind::File:
                WriteFile(at, precious);
                fs::permissions(at, fs::perms(0644));
                break;
            case Kind::SymbolicLink:
                fs::create_symlink(victim, at);
                break;
            case Kind::HardLink:
                fs::create_hard_link(victim, at);
                break;
            case Kind::RecordOfAnotherInode:
                WriteOwnFile(target, at, "ours once");
                fs::remove(at);
                WriteFile(at, precious);
                fs::permissions(at, fs::perms(0644));
                break;
            case Kind::OursHardLinked:
                // The file is recorded as the updater's and only then gains a second name. Writing
                // through one name changes what the other shows, so ownership by record is not
                // enough while another link exists.
                WriteOwnFile(target, at, precious);
                fs::permissions(at, fs::perms(0644));
                fs::create_hard_link(at, folder / "elsewhere.dat");
                break;
        }
        struct stat before {};
        // lstat looks at the link itself and not at its target, so a symbolic link that was
        // replaced by a file, or followed and recreated, shows up in the comparison below.
        ASSERT_EQ(::lstat(at.c_str(), &before), 0) << c.name;
        server.ClearRequests();
        LogCapture capture;
        BackgroundDownloader fresh;
        fresh.Start(info);
        ASSERT_TRUE(WaitUntil([&] { return Finished(fresh.GetStatus()); }, 30000)) << c.name;
        fresh.Stop();
        EXPECT_EQ(Name(fresh.GetStatus()), std::string("Failed")) << c.name;
        EXPECT_TRUE(capture.Contains(at.string() + " is not the updater's file; it is left as it is"))
            << c.name << "\n" << capture.All();
        // The refusal comes before any contact with the server, so no bytes are fetched that could
        // not be stored.
        EXPECT_EQ(server.RequestCount(), 0u) << c.name;
        struct stat after {};
        ASSERT_EQ(::lstat(at.c_str(), &after), 0) << c.name;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
        EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
        EXPECT_EQ(after.st_size, before.st_size) << c.name;
        // For a symbolic link this reads through to the victim, and for hard links it reads the
        // shared inode, so a write by way of the planted name would be seen here.
        EXPECT_TRUE(ReadFile(at) == precious) << c.name;
        EXPECT_TRUE(ReadFile(victim) == precious) << c.name;
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms(0644)) << c.name;
    }
}

TEST_F(DownloadTest, VerificationOutcomes) {
    const std::string body = Body(1000);
    const std::string path = (dir / "Setup.exe").string();
    server.ServeFile("/dl/Setup.exe", body);
    ServeUnsized(server, "/nolength", body, Unsized::CloseDelimited);
    ServeUnsized(server, "/chunked", body, Unsized::Chunked);
    server.ServeFile("/dl/Empty.exe", "");

    struct Case {
        const char* name;
        const char* urlPath;
        std::int64_t expectedSize;  // the release's size; 0 = none given
        std::string checksum;
        std::string sha256;
        const char* status;
        std::string logged;
    };
    // A stated Content-Length is enough to complete without a checksum, with a warning in the log.
    // A body without a length needs a size or a digest to be judged by, and fails when it has
    // neither. With a size of 1001 and 1000 bytes received it counts as cut, hence Interrupted and
    // not Failed.
    const Case cases[] = {
        {"upper-case checksum", "/dl/Setup.exe", 0, Poco::toUpper(Md5(body)), "", "Completed",
         "Checksum : '" + Md5(body) + "'. Expected: '" + Poco::toUpper(Md5(body)) + "'"},
        {"wrong checksum", "/dl/Setup.exe", 0, Md5("other"), "", "Failed", "Bad checksum for " + path},
        {"no checksum", "/dl/Setup.exe", 0, "", "", "Completed", "No expected checksum for " + path + ". Can't verify download."},
        {"SHA-256 matches", "/dl/Setup.exe", 1000, Md5(body), Sha256(body), "Completed",
         "SHA-256 : '" + Sha256(body) + "'. Expected: '" + Sha256(body) + "'"},
        {"SHA-256 in upper case", "/dl/Setup.exe", 0, "", Poco::toUpper(Sha256(body)), "Completed", "SHA-256 : '"},
        {"SHA-256 differs", "/dl/Setup.exe", 1000, Md5(body), Sha256("other"), "Failed", "Bad SHA-256 for " + path},
        // Bodies without a length: checked against the release's size, and the checksums.
        {"chunked, complete, with size", "/chunked", 1000, "", "", "Completed", "No expected checksum for " + path},
        {"chunked, checksum only", "/chunked", 0, Md5(body), "", "Completed", "Invalid expected size for " + path + " (-1)"},
        // A body without a length cannot tell its end from a cut: short of the size, it was cut.
        {"chunked, shorter than the size", "/chunked", 1001, Md5(body), "", "Interrupted",
         "The body for " + path + " ended after 1000 of 1001 bytes"},
        {"close-delimited, with size and checksum", "/nolength", 1000, Md5(body), "", "Completed", "Download complete ("},
        {"close-delimited, SHA-256 only", "/nolength", 0, "", Sha256(body), "Completed", "SHA-256 : '" + Sha256(body)},
        {"close-delimited, nothing to check", "/nolength", 0, "", "", "Failed", "No size and no checksum to verify " + path},
        {"chunked, nothing to check", "/chunked", 0, "", "", "Failed", "No size and no checksum to verify " + path},
        // An empty file matches the empty file's checksums, yet is no release.
        {"empty, with its checksums", "/dl/Empty.exe", 0, Md5(""), Sha256(""), "Failed",
         "The downloaded file " + path + " is empty"},
    };
    // Nothing is removed between cases. A case that must end without Setup.exe therefore also
    // expects the run to have cleared the installer that an earlier case completed, as with the
    // wrong checksum right after the first row.
    for (const auto& c : cases) {
        LogCapture capture({"download"});
        DownloadInfo info = Info(c.urlPath, c.checksum, 0, c.expectedSize);
        info.sha256 = c.sha256;
        EXPECT_EQ(Name(Run(info)), std::string(c.status)) << c.name;
        EXPECT_TRUE(capture.Contains(c.logged)) << c.name << ":\n" << capture.All();
        // What the user is told: a failed check is one, a body cut short or nothing to check is none.
        const bool checkFailed = std::string(c.logged).rfind("Bad ", 0) == 0 ||
                                 std::string(c.logged).find(" is empty") != std::string::npos;
        EXPECT_EQ(downloader.GetFailure(), checkFailed ? DownloadFailure::Checks : DownloadFailure::None) << c.name;
        if (std::string(c.status) == "Completed") {
            EXPECT_TRUE(File() == body) << c.name;
            // A digest that the release does not name is reported as an empty string, even after a
            // completed download. One that is named comes back in lower case, whatever case it was
            // given in.
            EXPECT_EQ(downloader.GetChecksum(), c.checksum.empty() ? "" : Md5(body)) << c.name;
            EXPECT_EQ(downloader.GetSha256(), c.sha256.empty() ? "" : Sha256(body)) << c.name;
        }
        // Only a checked file takes the installer's name. A failed SHA-256 removes the partial
        // file; the other failed checks leave it for the caller.
        const bool completed = std::string(c.status) == "Completed";
        // Chosen by the case's title, so renaming that row without changing this line would make
        // the test expect the partial file to stay.
        const bool deleted = std::string(c.name) == "SHA-256 differs";
        EXPECT_EQ(fs::exists(path), completed) << c.name;
        EXPECT_EQ(fs::exists(Partial()), !completed && !deleted) << c.name;
    }
}

TEST_F(DownloadTest, AnswersThatDisagreeWithTheReleaseSizeFailAndDeleteThePartialFile) {
    const std::string body = Body(150000);
    const std::string path = (dir / "Setup.exe").string();
    server.ServeFile("/dl/Setup.exe", body);
    ServeUnsized(server, "/endless", body, Unsized::EndlessChunked);
    ServeUnsized(server, "/longer", body, Unsized::CloseDelimited);

    struct Case {
        const char* name;
        const char* urlPath;
        std::size_t partial;  // bytes on disk before the start
        std::int64_t expectedSize;
        std::string logged;
    };
    // The first two answers state a total of 150000 and can be refused on their headers. In the
    // resumed one, 100000 bytes on disk are fewer than the 140000 expected, so a Range is sent and
    // the total is found in Content-Range. The last two state nothing, so the excess shows only as
    // the bytes are counted.
    const Case cases[] = {
        {"Content-Length of a whole answer", "/dl/Setup.exe", 0, 140000,
         "The server announces 150000 bytes for " + path + " while 140000 are expected"},
        {"Content-Range total of a resumed answer", "/dl/Setup.exe", 100000, 140000,
         "The server announces 150000 bytes for " + path + " while 140000 are expected"},
        {"body without a length, longer than the size", "/longer", 0, 100000,
         "The body for " + path + " is longer than the 100000 bytes expected"},
        {"endless chunked body", "/endless", 0, 100000, "is longer than the 100000 bytes expected"},
    };
    for (const auto& c : cases) {
        // The checksum is that of the full body, so the longer bodies are refused for their size
        // even where every byte up to the limit is the right one.
        const DownloadInfo info = Info(c.urlPath, Md5(body), 0, c.expectedSize);
        if (c.partial > 0) OwnPartial(info, body.substr(0, c.partial));
        LogCapture capture;
        // For the endless body this is also a test that the limit is applied during the transfer:
        // a check made after the end of the body would never be reached, and Run would time out.
        EXPECT_EQ(Name(Run(info)), std::string("Failed")) << c.name;
        EXPECT_TRUE(capture.Contains(c.logged)) << c.name << ":\n" << capture.All();
        EXPECT_EQ(downloader.GetFailure(), DownloadFailure::Checks) << c.name << ": not the release";
        EXPECT_FALSE(fs::exists(Partial())) << c.name << ": the partial file is deleted";
        EXPECT_FALSE(fs::exists(path)) << c.name;
    }
}

TEST_F(DownloadTest, ServerAndConnectionFailures) {
    const Velmora::TestSupport::ClosedPort closed;
    server.SetResponse("/missing", TestServer::Response::WithStatus(404, "not here"));

    struct Case {
        const char* name;
        std::string url;
        std::size_t partial;
        const char* status;
        DownloadFailure failure;
    };
    // A refused connection is an interruption and no failure to report. A 404 is reported as a
    // server error each time, but the status depends on the resume offset: 60000 - 32768 = 27232
    // still gives Failed, while 100000 - 32768 = 67232 gives Interrupted.
    const Case cases[] = {
        {"refused", "http://" + closed.HostPort() + "/Setup.exe", 0, "Interrupted", DownloadFailure::None},
        {"404 without partial file", server.Url("/missing"), 0, "Failed", DownloadFailure::ServerError},
        {"404 with a small partial file", server.Url("/missing"), 60000, "Failed",  // offset 27232
         DownloadFailure::ServerError},
        {"404 with a large partial file", server.Url("/missing"), 100000, "Interrupted",  // offset 67232
         DownloadFailure::ServerError},
    };
    for (const auto& c : cases) {
        DownloadInfo info = Info("/", "");
        info.url = c.url;
        // Failed and interrupted runs can leave their partial file, and the offset is derived from
        // its length, so each case must begin with no more than it plants itself.
        fs::remove(Partial());
        if (c.partial > 0) OwnPartial(info, std::string(c.partial, 'X'));
        EXPECT_EQ(Name(Run(info)), std::string(c.status)) << c.name;
        EXPECT_EQ(downloader.GetFailure(), c.failure) << c.name;
    }
}

TEST_F(DownloadTest, FileReplacedDuringTheTransferNeverCompletesWithTheOtherBytes) {
    // The server sends half the body and waits; meanwhile another program puts a file of its own
    // at the partial name (removing ours first, or renaming over it). The download writes and
    // checks the inode it opened, so the other file is neither written nor taken for the
    // download, nor given the installer's name.
    const std::string body = Body(100000);
    // As long as the real file: a check by the name's size alone would pass it.
    const std::string planted = std::string(100000, 'A');
    const std::string path = Partial().string();
    struct Case {
        const char* name;
        bool rename;
    };
    for (const Case c : {Case{"removed and written again", false}, Case{"renamed over", true}}) {
        // The first case leaves the planted file at the partial name. It is not the updater's, so
        // the second download would refuse to start if it were still there.
        fs::remove(path);
        fs::remove(Final());
        // Shared between the test and the handler, which may still be waiting on it in a server
        // thread when this pass of the loop ends. A plain local captured by reference could be
        // gone by then.
        auto release = std::make_shared<std::atomic<bool>>(false);
        server.SetRawHandler("/dl/Setup.exe", [body, release](const TestServer::Request&, TestServer::Connection& connection) {
            if (!connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body.substr(0, 50000))) return;
            // Polls every 5 ms until the test has swapped the file. A failed Sleep ends the
            // handler, so an aborted download does not leave it waiting for a release that never
            // comes.
            while (!release->load()) {
                if (!connection.Sleep(5)) return;
            }
            connection.Write(body.substr(50000));
        });
        server.ClearRequests();
        LogCapture capture;
        downloader.Start(Info("/dl/Setup.exe", Md5(body), 0, 100000));
        // The file is open before the request goes out.
        ASSERT_TRUE(server.WaitForRequests(1, 10000)) << c.name;
        // The two ways differ in how the name passes over: removal leaves a moment with no file
        // there, while rename puts the other file in place in a single step. The inode the
        // downloader holds open loses its name in both.
        if (c.rename) {
            WriteFile(dir / "planted", planted);
            fs::rename(dir / "planted", path);
        } else {
            fs::remove(path);
            WriteFile(path, planted);
        }
        release->store(true);
        EXPECT_TRUE(WaitUntil([&] { return Finished(downloader.GetStatus()); }, 30000)) << c.name;
        downloader.Stop();
        // The bytes received were correct and match the checksum, so this is not a failed check of
        // content. It fails because the partial name no longer leads to the inode that was
        // checked, and renaming it would install the planted file.
        EXPECT_EQ(Name(downloader.GetStatus()), std::string("Failed")) << c.name;
        EXPECT_TRUE(capture.Contains("Cannot complete the download of " + Final().string() + ": " + path +
                                     " was replaced during the download"))
            << c.name << ":\n" << capture.All();
        EXPECT_FALSE(downloader.TakeVerifiedFile()) << c.name;
        EXPECT_TRUE(ReadFile(path) == planted) << c.name << ": the other file is left as it was";
        EXPECT_FALSE(fs::exists(Final())) << c.name;
    }
}

TEST_F(DownloadTest, NewAndResumedDownloadsAreReadableByTheirOwnerOnly) {
    const std::string body = Body(150000);
    server.ServeFile("/dl/Setup.exe", body);
    const fs::path path = Final();
    for (const std::size_t partial : {std::size_t(0), std::size_t(100000)}) {
        fs::remove(path);
        const DownloadInfo info = Info("/dl/Setup.exe", Md5(body), 0, 150000);
        if (partial > 0) {
            OwnPartial(info, body.substr(0, partial));
            // Set explicitly to the widest read and write access, independent of the umask, so
            // that the resumed case passes only if the downloader narrows the mode of a file it
            // did not create in this run.
            fs::permissions(Partial(), fs::perms(0666));
        }
        EXPECT_EQ(Name(Run(info)), std::string("Completed")) << partial;
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        // The mask drops the file type bits that st_mode also carries and leaves the permissions
        // to compare.
        EXPECT_EQ(status.st_mode & 0777, 0600u) << partial;
    }
}

TEST_F(DownloadTest, VerifiedFileHoldsTheCheckedBytesWhateverHappensToTheName) {
    // A tiny program as the download: it must run once Completed is seen (the writable
    // descriptor is closed by then) and the handed-over descriptor reads what was checked.
    const std::string body = "#!/bin/sh\nexit 7\n";
    server.ServeFile("/dl/Setup.exe", body);
    const fs::path path = dir / "Setup.exe";
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body), 0, static_cast<std::int64_t>(body.size())))),
              std::string("Completed"));
    // The checked file is handed over as an open descriptor with its size and digest. Whoever
    // takes it reads the inode that was verified and need not trust the path again.
    const std::shared_ptr<const VerifiedFile> verified = downloader.TakeVerifiedFile();
    ASSERT_TRUE(verified);
    EXPECT_FALSE(downloader.TakeVerifiedFile()) << "handed over once";
    EXPECT_EQ(verified->Size(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(verified->Md5(), Md5(body));
    const int fd = static_cast<int>(verified->File().NativeHandle());
    // O_RDONLY is zero, so it cannot be tested as a bit; the access mode has to be masked out and
    // compared.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    // Close-on-exec keeps the descriptor from being inherited by programs started later, such as
    // the installer itself.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    // The download arrives with mode 0600, which lacks the execute permission that the run below
    // needs.
    fs::permissions(path, fs::perms(0700));
    int exitCode = -1;
    std::string error;
    // Linux refuses to execute a file that someone still has open for writing, so a writable
    // descriptor left in the downloader would make this call fail.
    EXPECT_TRUE(Velmora::Platform::RunProcessAndWait(path.string(), {}, exitCode, &error)) << error;
    EXPECT_EQ(exitCode, 7);

    WriteFile(dir / "other", "#!/bin/sh\nexit 9\n");
    // The name now leads to a different program while the descriptor keeps the old inode. Both
    // scripts are 17 bytes long, so only the content can tell which of them is read below.
    fs::rename(dir / "other", path);
    // Ten bytes more than needed, so a file longer than the body would give a larger count instead
    // of being cut to the expected length.
    std::string read(body.size() + 10, '\0');
    const std::int64_t n = verified->File().ReadAt(0, &read[0], read.size());
    ASSERT_EQ(n, static_cast<std::int64_t>(body.size()));
    read.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(read, body);
}

TEST_F(DownloadTest, SlowTrickleCountsAsInterrupted) {
    // 20 bytes a second against a shortened rule of 1 KiB in any 300 ms.
    TestServer::Response trickle;
    trickle.body = Body(20000);
    // One byte every 50 ms makes about 6 bytes in a window of 300 ms, far below the 1024 demanded.
    // The whole body would need some 1000 seconds, so the run can end in time only by this rule.
    trickle.trickleMs = 50;
    server.SetResponse("/dl/Setup.exe", trickle);
    // Set before Start, so that the limit is in force from the first byte of the transfer.
    downloader.SetSlowTransferLimit(std::chrono::milliseconds(300), 1024);
    LogCapture capture;
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(trickle.body), 0, 20000))), std::string("Interrupted"));
    EXPECT_TRUE(capture.Contains("too slow: ")) << capture.All();
    EXPECT_LT(fs::file_size(Partial()), 1024u);
}

TEST_F(DownloadTest, FullDiskStopsTheTransferAndKeepsWhatWasWritten) {
    const fs::path small = dir / "small-disk";
    fs::create_directories(small);
    // The user check comes first, so an ordinary user never gets as far as the mount command. A
    // failed mount, for instance in a container, skips the test too.
    if (::geteuid() != 0 || std::system(("mount -t tmpfs -o size=256k tmpfs '" + small.string() + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "needs root and tmpfs mounts to make a small disk";
    }
    const std::string body = Body(3 * 1024 * 1024);
    server.ServeFile("/dl/Setup.exe", body);
    DownloadInfo info = Info("/dl/Setup.exe", Md5(body), 0, static_cast<std::int64_t>(body.size()));
    // Just the download goes to the small disk. The record stays in the fixture's folder, so what
    // runs out of space is the 3 MiB body on a disk of 256 KiB.
    info.destination = (small / "Setup.exe").string();
    const std::string partial = info.destination + ".part";
    LogCapture capture;
    const DownloadStatus status = Run(info);
    // The size and the content are collected before the unmount, as the files cannot be reached
    // afterwards. The checks on them come later, so that a failed one cannot leave the disk
    // mounted.
    const auto kept = fs::exists(partial) ? fs::file_size(partial) : 0;
    const std::string read = Velmora::TestSupport::FileText(partial);
    // Unmounting fails while a file on the disk is open, so this also depends on the downloader
    // having closed its partial file by the time Run returns.
    EXPECT_EQ(std::system(("umount '" + small.string() + "'").c_str()), 0) << "the small disk stays mounted at " << small;
    EXPECT_EQ(Name(status), std::string("Failed"));
    EXPECT_EQ(downloader.GetFailure(), DownloadFailure::NoSpace);
    EXPECT_TRUE(capture.Contains("Cannot write the download into " + small.string() + ": ")) << capture.All();
    EXPECT_GT(kept, 0u) << "the bytes written stay for a later resume";
    EXPECT_TRUE(read == body.substr(0, read.size()));
    // A full disk is not retried with another request, which would only run into the same limit.
    EXPECT_LT(server.RequestCount(), 2u);
}

TEST_F(DownloadTest, CutDownloadIsInterruptedAndResumesFromItsPartialFile) {
    struct Case {
        const char* name;
        std::size_t size;
        std::uint64_t cut;
        bool reset;
        bool chunked = false;  // Transfer-Encoding: chunked, no length announced
    };
    // The cut decides where the second run starts. 120000 bytes resume at 87232, the chunk edge of
    // 15 * 8192 = 122880 at 90112, and the chunked body's 120500 at 87732. The 999 bytes of the
    // small file are below the step back and start again at 0.
    const Case cases[] = {
        // A clean close ends the transfer as an interruption wherever it falls: inside a chunk,
        // on the edge of one, one byte short of a small file (resumed from byte 0).
        {"clean close inside a chunk", 300000, 120000, false},
        {"clean close on a chunk edge", 300000, 15 * 8192, false},
        {"clean close one byte short", 1000, 999, false},
        {"reset", 300000, 120000, true},
        // A chunked body cut inside one of its chunks is as cut as a body with a length.
        {"chunked body cut inside a chunk", 300000, 120500, false, true},
    };
    for (const auto& c : cases) {
        const std::string body = Body(c.size);
        // Both names are cleared, since the sizes checked below must come from this case's
        // transfer alone.
        fs::remove(Partial());
        fs::remove(Final());
        TestServer::Response cut;
        cut.body = body;
        cut.closeAfter = c.cut;
        cut.reset = c.reset;
        cut.chunked = c.chunked;
        server.SetResponse("/dl/Setup.exe", cut);
        LogCapture capture;
        const auto size = static_cast<std::int64_t>(c.size);
        EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body), 0, size))), std::string("Interrupted")) << c.name;
        EXPECT_FALSE(capture.Contains("The size of ")) << c.name << ": the size check is not reached\n" << capture.All();
        const std::int64_t partial = static_cast<std::int64_t>(fs::file_size(Partial()));
        // After a reset the exact count cannot be known, so it is held between two bounds. The
        // lower one also makes sure that the next run has enough on disk to resume with a Range.
        if (c.reset) {
            // A reset may drop the bytes in flight.
            EXPECT_GT(partial, 32768) << c.name;
            EXPECT_LE(partial, static_cast<std::int64_t>(c.cut)) << c.name;
        } else {
            EXPECT_EQ(partial, static_cast<std::int64_t>(c.cut)) << c.name << ": every byte sent reached the file";
        }
        // The progress counts what is in the file and not what was requested: 120000 of 300000
        // bytes must read 0.4.
        EXPECT_NEAR(downloader.GetProgress(), static_cast<double>(partial) / static_cast<double>(c.size), 1e-9) << c.name;

        // The cutting answer is taken away before the complete file is served at the same path, so
        // the second run meets a server that behaves.
        server.Remove("/dl/Setup.exe");
        server.ServeFile("/dl/Setup.exe", body);
        server.ClearRequests();
        EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body), 0, size))), std::string("Completed")) << c.name;
        ASSERT_EQ(server.RequestCount(), 1u) << c.name;
        if (partial > 32768) {
            EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=" + std::to_string(partial - 32768) + "-") << c.name;
        } else {
            EXPECT_FALSE(server.Requests()[0].HasHeader("Range")) << c.name;
        }
        EXPECT_TRUE(File() == body) << c.name;
    }
}

TEST_F(DownloadTest, StopPausesAfterAtMostOneMoreChunkAndStartWaitsForTheTask) {
    const std::string body = Body(100 * 8192);
    // 100 pieces with 20 ms after each keep the transfer going for at least 2 seconds, which
    // leaves time to stop it in the middle.
    ServePaced(server, "/dl/Setup.exe", body, 20);
    downloader.Start(Info("/dl/Setup.exe", Md5(body)));
    ASSERT_TRUE(WaitUntil([&] { return downloader.GetProgress() > 0.0; }));
    downloader.Stop();
    EXPECT_EQ(Name(downloader.GetStatus()), std::string("Paused"));
    // Taken right after Stop returns; comparing it again after the sleep below shows whether the
    // task was really over or still had a write to come.
    const auto sizeAtStop = fs::file_size(Partial());
    EXPECT_LT(sizeAtStop, body.size());
    // The progress may lag behind the file but must not run ahead of it, or the display would
    // claim bytes that a resume does not find.
    EXPECT_LE(downloader.GetProgress(), static_cast<double>(sizeAtStop) / static_cast<double>(body.size()));
    // Five of the server's pauses long, so a task that was still running would very likely have
    // written another piece by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fs::file_size(Partial()), sizeAtStop) << "nothing is written after Stop returns";

    // A Start during a transfer first ends the running one, then resumes the file.
    downloader.Start(Info("/dl/Setup.exe", Md5(body)));
    ASSERT_TRUE(WaitUntil([&] { return downloader.GetProgress() > 0.0; }));
    server.Remove("/dl/Setup.exe");
    server.ServeFile("/dl/Setup.exe", body);
    // Run calls Start while the paced transfer is under way, so the old task has to be ended
    // before the new one opens the same partial file.
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body)))), std::string("Completed"));
    EXPECT_TRUE(File() == body);
}

TEST_F(DownloadTest, StopDuringATrickleReturnsAfterAboutOneByte) {
    // One byte every 5 ms: a chunk gives what has arrived, so Stop waits for about one byte,
    // not for 8192 of them (about 41 s).
    const std::string body = Body(20000);
    TestServer::Response trickle;
    trickle.body = body;
    trickle.trickleMs = 5;
    server.SetResponse("/dl/Setup.exe", trickle);
    // No checksum and no size: the test ends at the pause, so nothing is ever verified.
    downloader.Start(Info("/dl/Setup.exe", ""));
    ASSERT_TRUE(WaitUntil([&] { return downloader.GetProgress() > 0.0; }));
    const auto start = std::chrono::steady_clock::now();
    downloader.Stop();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(Name(downloader.GetStatus()), std::string("Paused"));
    // Generous for a slow machine, yet far from the 41 seconds that filling a whole chunk of 8192
    // bytes at 5 ms each would take.
    EXPECT_LT(seconds, 5.0);
    const auto onDisk = fs::file_size(Partial());
    EXPECT_GT(onDisk, 0u);
    // Less than one chunk on disk shows that what had arrived was written as it was, without
    // waiting for the chunk to fill.
    EXPECT_LT(onDisk, 8192u);
    EXPECT_TRUE(ReadFile(Partial()) == body.substr(0, onDisk));
    EXPECT_NEAR(downloader.GetProgress(), static_cast<double>(onDisk) / 20000.0, 1e-9);
    std::printf("Stop during a trickle returned after %.3f s with %zu bytes on disk\n", seconds,
                static_cast<std::size_t>(onDisk));
}

TEST_F(DownloadTest, StopWhileTheServerIsSilentPausesAndTheNextStartResumes) {
    // The server sends 100000 bytes and then nothing for a minute. Stop does not wait for the
    // socket's timeout, which would end the transfer as cut (or, for a body without a length,
    // as one that looks complete and fails its checks): it is a pause, resumed later.
    const std::string body = Body(300000);
    // The number selects the framing: 0 keeps the Content-Length, 1 sends chunks, 2 sends neither.
    // The kinds differ in what a broken-off body looks like to the client, while a stop must give
    // the same pause in each.
    for (const auto& [name, framing] : {std::pair{"with a length", 0}, std::pair{"chunked", 1},
                                        std::pair{"without a length", 2}}) {
        TestServer::Response silent;
        silent.body = body;
        silent.chunked = framing == 1;
        silent.keepAlive = framing != 2;
        silent.noContentLength = framing == 2;
        silent.stallAfter = 100000;
        silent.stallMs = 60000;
        server.SetResponse("/dl/Setup.exe", silent);
        // A downloader other than the fixture's, which does the resuming below. Nothing but the
        // files on disk passes from one to the other, as between two runs of the updater.
        BackgroundDownloader stopped;
        stopped.Start(Info("/dl/Setup.exe", Md5(body), 0, static_cast<std::int64_t>(body.size())));
        // What was received may wait in a buffer until the transfer ends: the progress tells.
        ASSERT_TRUE(WaitUntil([&] { return stopped.GetProgress() >= 100000.0 / 300000.0; })) << name;
        stopped.Stop();
        EXPECT_EQ(Name(stopped.GetStatus()), std::string("Paused")) << name;
        // A stop that was asked for is not a failure, so there is nothing to report to the user.
        EXPECT_EQ(stopped.GetFailure(), DownloadFailure::None) << name;
        ASSERT_TRUE(fs::exists(Partial())) << name;
        const auto onDisk = fs::file_size(Partial());
        EXPECT_TRUE(ReadFile(Partial()) == body.substr(0, onDisk)) << name;

        // The handler may still be inside its silence of 60 seconds; dropping the connections ends
        // it, so it does not drag on into the next framing.
        server.DropConnections();
        server.Remove("/dl/Setup.exe");
        server.ServeFile("/dl/Setup.exe", body);
        EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body), static_cast<std::int64_t>(onDisk),
                                static_cast<std::int64_t>(body.size())))),
                  std::string("Completed"))
            << name;
        EXPECT_TRUE(File() == body) << name;
        // A Range is sent only if more than 32768 bytes were kept, so this also shows that the
        // stop did not lose most of the 100000 bytes received.
        EXPECT_TRUE(server.Requests().back().HasHeader("Range")) << name << ": resumed from " << onDisk;
        fs::remove(dir / "Setup.exe");
        // Removing a file that does not exist is no error for fs::remove, so this holds whether or
        // not a confirm file was written.
        fs::remove(dir / "Setup.exe.confirm");
        server.ClearRequests();
    }
}

TEST_F(DownloadTest, DestroyingADownloaderStopsItsTask) {
    ServePaced(server, "/slow", Body(1000 * 8192), 20);
    // Held by pointer, so that the test can destroy it at a chosen moment in the transfer. The
    // body would run for at least 20 seconds.
    auto running = std::make_unique<BackgroundDownloader>();
    running->Start(Info("/slow", ""));
    ASSERT_TRUE(WaitUntil([&] { return running->GetProgress() > 0.0; }));
    running.reset();  // returns once the task has noticed the stop
    // The partial file survives the downloader. Its size is taken here and again after five server
    // pauses, to show that no thread went on writing after the destructor returned.
    const auto size = fs::file_size(Partial());
    EXPECT_LT(size, 1000u * 8192);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fs::file_size(Partial()), size);
}

TEST_F(DownloadTest, FtpSchemeIsADownloadErrorButAnFtpLookingNameIsHttp) {
    const std::string body = Body(1000);
    server.ServeFile("/dl/Setup.exe", body);
    struct Case {
        const char* name;
        std::string url;
        const char* status;
        std::size_t requests;
    };
    // The scheme is recognised in either case and refused before a connection is made, hence zero
    // requests even though the second URL points at the running server. In the last row there is
    // no scheme, so the text before the @ is a user name in a plain HTTP address.
    const Case cases[] = {
        {"ftp scheme in capitals", "FTP://127.0.0.1/Setup.exe", "Failed", 0},
        {"ftp scheme", "ftp://" + server.HostPort() + "/dl/Setup.exe", "Failed", 0},
        // No scheme: plain HTTP, whatever the text begins with.
        {"name beginning with ftp", "ftpuser@" + server.HostPort() + "/dl/Setup.exe", "Completed", 1},
    };
    for (const auto& c : cases) {
        fs::remove(Final());
        server.ClearRequests();
        // The path given here is a placeholder: the URL is replaced on the next line, while the
        // destination, record and checksum stay those of the other tests.
        DownloadInfo info = Info("/", Md5(body));
        info.url = c.url;
        LogCapture capture;
        EXPECT_EQ(Name(Run(info)), std::string(c.status)) << c.name;
        EXPECT_EQ(server.RequestCount(), c.requests) << c.name;
        EXPECT_EQ(fs::exists(Final()), c.requests > 0) << c.name;
        if (c.requests == 0) {
            EXPECT_TRUE(capture.Contains("Unsupported download URL ")) << c.name << capture.All();
        }
    }
}

TEST_F(DownloadTest, PasswordsInTheUrlNeverReachTheLog) {
    const std::string body = Body(1000);
    server.ServeFile("/dl/Setup.exe", body);
    // Captures the web messages as well as the download's own, since the layer that makes the
    // request could also write out the URL.
    LogCapture capture({"download", "web"});
    DownloadInfo info = Info("/dl/Setup.exe", Md5(body));
    info.url = "http://user:s3cret@" + server.HostPort() + "/dl/Setup.exe";
    // The download must still succeed, so the address is shortened for the log alone and remains
    // usable for the request.
    EXPECT_EQ(Name(Run(info)), std::string("Completed"));
    EXPECT_TRUE(capture.Contains("HttpDownload Start http://user@" + server.HostPort()));
    // Searches everything captured and not just the start message, so a password in a later line,
    // such as one about the request or the result, is found too.
    EXPECT_EQ(capture.All().find("s3cret"), std::string::npos) << capture.All();
}
