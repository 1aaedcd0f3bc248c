// The background downloader against the in-process HTTP server: resume, restarts, size and
// checksum checks, stop and failures. Files are real files in a temporary folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <Poco/MD5Engine.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include "BackgroundDownloader.h"
#include "FileChecksum.h"
#include "InstallTestSupport.h"
#include "support/TestServer.h"

using namespace Velmora::UpdateManager;
using Velmora::TestSupport::LogCapture;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::TestServer;
using Velmora::TestSupport::WaitUntil;
using Velmora::TestSupport::WriteFile;
namespace fs = boost::filesystem;

namespace {

// Runs a BackgroundDownloader against a local HTTP server and checks the final status, the bytes
// on disk, the requests sent and the log. Body makes repeatable content, Info describes a download
// to the one file Setup.exe, and Run starts it and waits until Finished accepts its status. Tests
// that must act during a transfer call Start themselves, wait for progress or for the request, and
// then use Stop, a second Start or destruction. What a partial file leads to depends on its size
// on disk: a resume begins 32768 bytes before its end, or at byte 0 when it is shorter than that.
std::string Body(std::size_t size, unsigned seed = 7) {
    std::string body(size, '\0');
    std::uint32_t x = seed;
    for (auto& c : body) {
        // Unsigned arithmetic wraps at 2^32 by definition, so the same size and seed give the same
        // bytes on any platform.
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat quickly; the
        // lowest one just alternates. Seed 7 gives x = 1025555898 first, whose top byte is 61.
        c = static_cast<char>(x >> 24);
    }
    return body;
}

// The hex digits are lower case, which the upper-case checksum test relies on.
std::string Md5(const std::string& data) {
    Poco::MD5Engine engine;
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Serves `body` in pieces of one transfer chunk with a pause after each, so that a test can act
// while the transfer runs (the body stops early when the client goes away).
void ServePaced(TestServer& server, const std::string& path, std::string body, int pauseMs) {
    server.SetRawHandler(path, [body = std::move(body), pauseMs](const TestServer::Request&,
                                                                  TestServer::Connection& connection) {
        // The full length is announced first, so the client can work out its progress while the
        // pieces still arrive.
        if (!connection.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")) return;
        for (std::size_t at = 0; at < body.size(); at += 8192) {
            if (!connection.Write(body.substr(at, 8192)) || !connection.Sleep(pauseMs)) return;
        }
    });
}

// Idle and Downloading are not final. A Start that leaves the status at Idle would therefore make
// Run wait out its whole 30 seconds.
bool Finished(DownloadStatus status) {
    return status == DownloadStatus::Interrupted || status == DownloadStatus::Paused ||
           status == DownloadStatus::Completed || status == DownloadStatus::Failed;
}

const char* Name(DownloadStatus status) {
    // The array is indexed by the enum value, so its order has to match DownloadStatus and a new
    // status needs its name added here.
    static const char* const names[] = {"Idle", "Downloading", "Interrupted", "Paused", "Completed", "Failed"};
    return names[static_cast<int>(status)];
}

class DownloadTest : public ::testing::Test {
protected:
    DownloadInfo Info(const std::string& urlPath, const std::string& checksum, std::int64_t downloadedSize = 0) {
        DownloadInfo info;
        info.url = server.Url(urlPath);
        info.destination = (dir / "Setup.exe").string();
        info.checksum = checksum;
        // This stays at 1000 whatever the body's size. Much larger files still complete, because
        // the size check uses the length the server announces.
        info.expectedSize = 1000;
        // The size of the file on disk decides where a download resumes, not this value: one test
        // leaves it at 0 beside a 90000 byte file, another gives 5000 with no file at all.
        info.downloadedSize = downloadedSize;
        return info;
    }

    // Starts and waits for the task's final status.
    DownloadStatus Run(const DownloadInfo& info) {
        downloader.Start(info);
        EXPECT_TRUE(WaitUntil([&] { return Finished(downloader.GetStatus()); }, 30000));
        // A Stop after the end keeps the final status, so the value returned is still the outcome
        // of the transfer.
        downloader.Stop();
        return downloader.GetStatus();
    }

    std::string File() const { return ReadFile(dir / "Setup.exe"); }

    // Members are destroyed in reverse order: the downloader ends its task first, then the folder
    // it writes to goes, and the server last.
    TestServer server;
    TempDir dir;
    BackgroundDownloader downloader;
};

}  // namespace

TEST_F(DownloadTest, FreshDownloadCompletesWithChecksumAndExtension) {
    // Several of the 1 MiB blocks in which the checksum is taken while writing, and a part block.
    const std::string body = Body(3 * 1024 * 1024 + 12345);
    server.ServeFile("/dl/Setup.exe", body);
    LogCapture capture({"download"});
    DownloadInfo info = Info("/dl/Setup.exe", Md5(body));
    info.url = server.HostPort() + "/dl/Setup.exe";  // no scheme: plain HTTP
    EXPECT_EQ(Name(Run(info)), std::string("Completed"));
    // Comparing inside EXPECT_TRUE keeps megabytes of binary data out of the message when the
    // check fails.
    EXPECT_TRUE(File() == body);
    EXPECT_EQ(downloader.GetChecksum(), Md5(body));
    // The checksum taken during the transfer has to match both the one of the served body and the
    // one computed from the finished file.
    EXPECT_EQ(downloader.GetChecksum(), ComputeFileChecksum(dir / "Setup.exe"));
    EXPECT_EQ(downloader.GetExtension(), ".exe");
    EXPECT_DOUBLE_EQ(downloader.GetProgress(), 1.0);
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_FALSE(server.Requests()[0].HasHeader("Range"));
    const std::string quoted = "\"" + info.destination + "\"";
    EXPECT_TRUE(capture.Contains("HttpDownload Start " + info.url + " -> " + quoted + " (expected size: 1000, checksum: " +
                                 Md5(body) + "\n"))
        << capture.All();
    EXPECT_TRUE(capture.Contains("Download complete (" + quoted + ")"));
    EXPECT_TRUE(capture.Contains("Checksum : '" + Md5(body) + "'. Expected: '" + Md5(body) + "'"));
}

TEST_F(DownloadTest, PartialFileResumesThirtyTwoKilobytesBeforeItsEnd) {
    const std::string body = Body(150000);
    server.ServeFile("/dl/Setup.exe", body);
    // Marker bytes show where the transfer started writing.
    WriteFile(dir / "Setup.exe", std::string(100000, 'X'));
    LogCapture capture({"download"});
    // The checksum must stay empty here: the marker bytes remain in the file, so a real one would
    // turn the result into Failed.
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", "", 100000))), std::string("Completed"));
    ASSERT_EQ(server.RequestCount(), 1u);
    // 100000 bytes on disk minus 32768 gives 67232.
    EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=67232-");
    EXPECT_EQ(server.Requests()[0].HeaderCount("Range"), 1);
    const std::string file = File();
    ASSERT_EQ(file.size(), body.size());
    // The markers before the offset survive and those in the last 32768 bytes are overwritten, so
    // writing began exactly at the requested offset.
    EXPECT_EQ(file.substr(0, 67232), std::string(67232, 'X'));
    EXPECT_TRUE(file.substr(67232) == body.substr(67232));
    EXPECT_TRUE(capture.Contains("No expected checksum for " + (dir / "Setup.exe").string() + ". Can't verify download."));
}

TEST_F(DownloadTest, ResumedDownloadWithChecksumIsVerifiedFromTheFile) {
    const std::string body = Body(150000);
    server.ServeFile("/dl/Setup.exe", body);
    WriteFile(dir / "Setup.exe", body.substr(0, 90000));
    // The transfer brings only the last 92768 bytes, yet the checksum covers all 150000, so the
    // part already on disk has to be included.
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body)))), std::string("Completed"));
    EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=57232-");
    EXPECT_TRUE(File() == body);
    EXPECT_EQ(downloader.GetChecksum(), Md5(body));
}

TEST_F(DownloadTest, SmallPartialFileIsRewrittenFromTheStartInPlace) {
    const std::string body = Body(50000);
    server.ServeFile("/dl/Setup.exe", body);
    // 30000 is less than the 32768 bytes a resume steps back, so the download begins at byte 0 and
    // sends no Range header.
    WriteFile(dir / "Setup.exe", std::string(30000, 'X'));
    struct stat before {};
    ASSERT_EQ(::stat((dir / "Setup.exe").c_str(), &before), 0);
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body), 30000))), std::string("Completed"));
    EXPECT_FALSE(server.Requests()[0].HasHeader("Range"));
    struct stat after {};
    ASSERT_EQ(::stat((dir / "Setup.exe").c_str(), &after), 0);
    // An equal inode number means the same file was written again; a deleted and newly created one
    // would normally have another.
    EXPECT_EQ(before.st_ino, after.st_ino) << "the partial file is overwritten, not deleted";
    EXPECT_TRUE(File() == body);
}

TEST_F(DownloadTest, CallerSizeWithoutAFileStartsAtZero) {
    const std::string body = Body(40000);
    server.ServeFile("/dl/Setup.exe", body);
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body), 5000))), std::string("Completed"));
    EXPECT_FALSE(server.Requests()[0].HasHeader("Range"));
    EXPECT_TRUE(File() == body);
}

TEST_F(DownloadTest, RangeIgnoredByTheServerRewritesTheFileFromByteZero) {
    const std::string body = Body(150000);
    // The last argument makes the server ignore Range and send the whole body.
    server.ServeFile("/dl/Setup.exe", body, TestServer::Response(), true);
    // Without a checksum nothing in the downloader would notice misplaced bytes, so that pass
    // depends on the size and content checks below.
    for (const bool withChecksum : {true, false}) {
        WriteFile(dir / "Setup.exe", std::string(100000, 'X'));
        // Requests()[0] must be the request of this pass and not of the one before.
        server.ClearRequests();
        LogCapture capture;
        EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", withChecksum ? Md5(body) : ""))), std::string("Completed"))
            << withChecksum;
        EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=67232-");
        // A body appended at the offset would give 67232 + 150000 = 217232 bytes.
        EXPECT_EQ(fs::file_size(dir / "Setup.exe"), body.size());
        EXPECT_TRUE(File() == body) << "the whole body must replace the file, not land at the offset";
        EXPECT_DOUBLE_EQ(downloader.GetProgress(), 1.0);
        EXPECT_TRUE(capture.Contains("Range ignored by the server")) << capture.All();
        if (withChecksum) {
            EXPECT_EQ(downloader.GetChecksum(), Md5(body));
        }
    }
}

TEST_F(DownloadTest, ServerFileShorterThanTheResumeOffset) {
    struct Case {
        const char* name;
        std::size_t partial;     // bytes on disk before the start
        std::size_t serverSize;  // the server's (shorter) file
        const char* status;
    };
    // The resume offsets are 67232, 7232 and 67232. Each lies at or past the end of the server's
    // file, so no case has bytes left to fetch.
    const Case cases[] = {
        // 416 with a total that differs from the offset: an unsuccessful answer.
        {"large partial", 100000, 50000, "Interrupted"},
        {"small partial", 40000, 5000, "Failed"},
        // 416 with the total equal to the offset: an empty body, and the longer file fails the size check.
        {"total equals offset", 100000, 67232, "Failed"},
    };
    for (const auto& c : cases) {
        server.ServeFile("/dl/Setup.exe", Body(c.serverSize));
        WriteFile(dir / "Setup.exe", std::string(c.partial, 'X'));
        LogCapture capture;
        EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", ""))), std::string(c.status)) << c.name;
        // In all three cases the partial file keeps its length; it is neither cut to the server's
        // size nor deleted.
        EXPECT_EQ(fs::file_size(dir / "Setup.exe"), c.partial) << c.name;
        if (std::string(c.name) == "total equals offset") {
            EXPECT_TRUE(capture.Contains("The size of " + (dir / "Setup.exe").string() + " is 100000 while 67232 is expected"))
                << capture.All();
        }
    }
}

TEST_F(DownloadTest, VerificationOutcomes) {
    const std::string body = Body(1000);
    const std::string path = (dir / "Setup.exe").string();
    server.ServeFile("/dl/Setup.exe", body);
    TestServer::Response noLength;
    noLength.body = body;
    // Without the header the downloader has no size to compare with. It logs the expected size as
    // -1 and still completes.
    noLength.noContentLength = true;
    server.SetResponse("/nolength", noLength);

    struct Case {
        const char* name;
        const char* urlPath;
        std::string checksum;
        const char* status;
        std::string logged;
    };
    const Case cases[] = {
        {"upper-case checksum", "/dl/Setup.exe", Poco::toUpper(Md5(body)), "Failed", "Bad checksum for " + path},
        {"wrong checksum", "/dl/Setup.exe", Md5("other"), "Failed", "Bad checksum for " + path},
        {"no checksum", "/dl/Setup.exe", "", "Completed", "No expected checksum for " + path + ". Can't verify download."},
        {"no content length", "/nolength", "", "Completed", "Invalid expected size for " + path + " (-1)"},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh download; the 1000 bytes left by the one before would otherwise
        // count as a partial file.
        fs::remove(path);
        LogCapture capture;
        EXPECT_EQ(Name(Run(Info(c.urlPath, c.checksum))), std::string(c.status)) << c.name;
        EXPECT_TRUE(capture.Contains(c.logged)) << c.name << ":\n" << capture.All();
        EXPECT_TRUE(fs::exists(path)) << "a failed check never deletes the file: " << c.name;
    }
}

TEST_F(DownloadTest, ServerAndConnectionFailures) {
    std::uint16_t closedPort = 0;
    {
        // The server is gone at the end of this block, which leaves a port number where a
        // connection is refused.
        TestServer gone;
        closedPort = gone.Port();
    }
    server.SetResponse("/missing", TestServer::Response::WithStatus(404, "not here"));

    struct Case {
        const char* name;
        std::string url;
        std::size_t partial;
        const char* status;
    };
    // The same 404 ends differently by resume offset: Failed at 0 and 27232, Interrupted at 67232.
    // A refused connection is Interrupted even with nothing on disk.
    const Case cases[] = {
        {"refused", "http://127.0.0.1:" + std::to_string(closedPort) + "/Setup.exe", 0, "Interrupted"},
        {"404 without partial file", server.Url("/missing"), 0, "Failed"},
        {"404 with a small partial file", server.Url("/missing"), 60000, "Failed"},  // offset 27232
        {"404 with a large partial file", server.Url("/missing"), 100000, "Interrupted"},  // offset 67232
    };
    for (const auto& c : cases) {
        fs::remove(dir / "Setup.exe");
        if (c.partial > 0) WriteFile(dir / "Setup.exe", std::string(c.partial, 'X'));
        // Info supplies the destination and the other fields; its URL is only a placeholder,
        // replaced on the next line.
        DownloadInfo info = Info("/", "");
        info.url = c.url;
        EXPECT_EQ(Name(Run(info)), std::string(c.status)) << c.name;
    }
}

TEST_F(DownloadTest, FileShortenedOnDiskDuringTheTransferFailsTheSizeCheck) {
    // The server announces 1000 bytes and sends them all, but another program replaces the
    // file with a shorter one while it is written: the size check finds the shortfall.
    const std::string body = Body(1000);
    const std::string path = (dir / "Setup.exe").string();
    // The flag is shared because the handler is kept by the server, a fixture member that outlives
    // this test's local variables.
    auto release = std::make_shared<std::atomic<bool>>(false);
    server.SetRawHandler("/dl/Setup.exe", [body, release](const TestServer::Request&, TestServer::Connection& connection) {
        if (!connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body.substr(0, 500))) return;
        // The second half is held back until the file has been replaced, so the size check cannot
        // run before that.
        while (!release->load()) {
            if (!connection.Sleep(5)) return;
        }
        connection.Write(body.substr(500));
    });
    LogCapture capture;
    downloader.Start(Info("/dl/Setup.exe", ""));
    // The file is open before the request goes out.
    ASSERT_TRUE(server.WaitForRequests(1, 10000));
    // On Linux removing the file only takes away its name. The downloader goes on writing to the
    // old file through its open handle, and the new one at this path keeps its 999 bytes.
    fs::remove(path);
    WriteFile(path, body.substr(0, 999));
    release->store(true);
    EXPECT_TRUE(WaitUntil([&] { return Finished(downloader.GetStatus()); }, 30000));
    downloader.Stop();
    EXPECT_EQ(Name(downloader.GetStatus()), std::string("Failed"));
    EXPECT_TRUE(capture.Contains("The size of " + path + " is 999 while 1000 is expected")) << capture.All();
    EXPECT_EQ(fs::file_size(path), 999u) << "a failed check never deletes the file";
}

TEST_F(DownloadTest, CutDownloadIsInterruptedAndResumesFromItsPartialFile) {
    struct Case {
        const char* name;
        std::size_t size;
        std::uint64_t cut;
        bool reset;
    };
    const Case cases[] = {
        // A clean close ends the transfer as an interruption wherever it falls: inside a chunk,
        // on the edge of one, one byte short of a small file (resumed from byte 0).
        {"clean close inside a chunk", 300000, 120000, false},
        {"clean close on a chunk edge", 300000, 15 * 8192, false},
        {"clean close one byte short", 1000, 999, false},
        {"reset", 300000, 120000, true},
    };
    for (const auto& c : cases) {
        const std::string body = Body(c.size);
        fs::remove(dir / "Setup.exe");
        TestServer::Response cut;
        cut.body = body;
        cut.closeAfter = c.cut;
        cut.reset = c.reset;
        server.SetResponse("/dl/Setup.exe", cut);
        LogCapture capture;
        EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body)))), std::string("Interrupted")) << c.name;
        // A broken transfer is reported as interrupted without being measured against the
        // announced size.
        EXPECT_FALSE(capture.Contains("The size of ")) << c.name << ": the size check is not reached\n" << capture.All();
        const std::int64_t partial = static_cast<std::int64_t>(fs::file_size(dir / "Setup.exe"));
        // More than 32768 bytes must have arrived after a reset, so that the second half of the
        // case resumes with a Range header.
        if (c.reset) {
            // A reset may drop the bytes in flight.
            EXPECT_GT(partial, 32768) << c.name;
            EXPECT_LE(partial, static_cast<std::int64_t>(c.cut)) << c.name;
        } else {
            EXPECT_EQ(partial, static_cast<std::int64_t>(c.cut)) << c.name << ": every byte sent reached the file";
        }
        // Progress is the part on disk over the whole size: a cut at 120000 of 300000 bytes gives
        // 0.4.
        EXPECT_NEAR(downloader.GetProgress(), static_cast<double>(partial) / static_cast<double>(c.size), 1e-9) << c.name;

        server.Remove("/dl/Setup.exe");
        server.ServeFile("/dl/Setup.exe", body);
        server.ClearRequests();
        EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body)))), std::string("Completed")) << c.name;
        ASSERT_EQ(server.RequestCount(), 1u) << c.name;
        // A cut at 120000 resumes at 87232 and one at 122880 at 90112. The 999 byte file is too
        // short to step back, so it is fetched again from byte 0.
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
    // A hundred pieces with 20 ms after each take at least two seconds, which leaves time to stop
    // in the middle.
    ServePaced(server, "/dl/Setup.exe", body, 20);
    downloader.Start(Info("/dl/Setup.exe", Md5(body)));
    // Progress above zero proves that bytes are arriving, so Stop meets a running transfer and not
    // one still connecting.
    ASSERT_TRUE(WaitUntil([&] { return downloader.GetProgress() > 0.0; }));
    downloader.Stop();
    EXPECT_EQ(Name(downloader.GetStatus()), std::string("Paused"));
    const auto sizeAtStop = fs::file_size(dir / "Setup.exe");
    EXPECT_LT(sizeAtStop, body.size());
    // Progress may lag behind the file but must not claim more than is on disk, hence the
    // comparison with "at most".
    EXPECT_LE(downloader.GetProgress(), static_cast<double>(sizeAtStop) / static_cast<double>(body.size()));
    // 100 ms is five pauses of the server, time enough for a task that was still alive to make the
    // file grow.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fs::file_size(dir / "Setup.exe"), sizeAtStop) << "nothing is written after Stop returns";

    // A Start during a transfer first ends the running one, then resumes the file.
    downloader.Start(Info("/dl/Setup.exe", Md5(body)));
    ASSERT_TRUE(WaitUntil([&] { return downloader.GetProgress() > 0.0; }));
    // The paced answer is swapped for a plain file while the second transfer still runs. The Start
    // inside Run then has to end that transfer before its own request can finish the file.
    server.Remove("/dl/Setup.exe");
    server.ServeFile("/dl/Setup.exe", body);
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body)))), std::string("Completed"));
    EXPECT_TRUE(File() == body);
}

TEST_F(DownloadTest, StopDuringATrickleReturnsAfterAboutOneByte) {
    // One byte every 5 ms: a chunk gives what has arrived, so Stop waits for about one byte,
    // not for 8192 of them (about 41 s).
    const std::string body = Body(20000);
    TestServer::Response trickle;
    trickle.body = body;
    // At this rate the whole body would take about 100 seconds, so the transfer cannot end by
    // itself during the test.
    trickle.trickleMs = 5;
    server.SetResponse("/dl/Setup.exe", trickle);
    downloader.Start(Info("/dl/Setup.exe", ""));
    ASSERT_TRUE(WaitUntil([&] { return downloader.GetProgress() > 0.0; }));
    const auto start = std::chrono::steady_clock::now();
    downloader.Stop();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(Name(downloader.GetStatus()), std::string("Paused"));
    // Five seconds is generous for a slow machine and still far below the 41 a full chunk would
    // need.
    EXPECT_LT(seconds, 5.0);
    const auto onDisk = fs::file_size(dir / "Setup.exe");
    EXPECT_GT(onDisk, 0u);
    // Less than one chunk on disk shows that the bytes were written as they came, without waiting
    // for 8192 of them.
    EXPECT_LT(onDisk, 8192u);
    EXPECT_TRUE(File() == body.substr(0, onDisk));
    // After Stop the progress has to match the bytes on disk, here out of 20000.
    EXPECT_NEAR(downloader.GetProgress(), static_cast<double>(onDisk) / 20000.0, 1e-9);
    std::printf("Stop during a trickle returned after %.3f s with %zu bytes on disk\n", seconds,
                static_cast<std::size_t>(onDisk));
}

TEST_F(DownloadTest, DestroyingADownloaderStopsItsTask) {
    // 1000 pieces with 20 ms after each need at least 20 seconds, so the file can only be complete
    // if the destructor waits for the transfer's end.
    ServePaced(server, "/slow", Body(1000 * 8192), 20);
    // A separate object on the heap lets the test choose the moment of destruction; the fixture's
    // own downloader stays idle.
    auto running = std::make_unique<BackgroundDownloader>();
    running->Start(Info("/slow", ""));
    ASSERT_TRUE(WaitUntil([&] { return running->GetProgress() > 0.0; }));
    running.reset();  // returns once the task has noticed the stop
    const auto size = fs::file_size(dir / "Setup.exe");
    EXPECT_LT(size, 1000u * 8192);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Growth after the reset would mean that a task had outlived its owner.
    EXPECT_EQ(fs::file_size(dir / "Setup.exe"), size);
}

TEST_F(DownloadTest, FtpStartsNothing) {
    DownloadInfo info = Info("/", "");
    // The upper-case scheme shows that FTP is recognised whatever its case.
    info.url = "FTP://127.0.0.1/Setup.exe";
    // Run is not used because the status stays Idle, which Finished never accepts.
    downloader.Start(info);
    downloader.Stop();
    EXPECT_EQ(Name(downloader.GetStatus()), std::string("Idle"));
    EXPECT_EQ(server.RequestCount(), 0u);
    // The missing file shows that the URL is turned down before the destination is opened.
    EXPECT_FALSE(fs::exists(dir / "Setup.exe"));
}

TEST_F(DownloadTest, PasswordsInTheUrlNeverReachTheLog) {
    const std::string body = Body(1000);
    server.ServeFile("/dl/Setup.exe", body);
    LogCapture capture({"download", "web"});
    DownloadInfo info = Info("/dl/Setup.exe", Md5(body));
    // The credentials stand in the URL itself, and the download still has to complete with them.
    info.url = "http://user:s3cret@" + server.HostPort() + "/dl/Setup.exe";
    EXPECT_EQ(Name(Run(info)), std::string("Completed"));
    // The user name stays in the logged URL; only the password and its colon are dropped.
    EXPECT_TRUE(capture.Contains("HttpDownload Start http://user@" + server.HostPort()));
    // The search covers everything captured, not just the start line checked above.
    EXPECT_EQ(capture.All().find("s3cret"), std::string::npos) << capture.All();
}
