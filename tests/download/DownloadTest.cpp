// The background downloader against the in-process HTTP server: resume, restarts, size and
// checksum checks, stop and failures. Files are real files in a temporary folder.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/MD5Engine.h>
#include <Poco/SHA2Engine.h>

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
#include "support/TestEnvironment.h"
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

std::string Body(std::size_t size, unsigned seed = 7) {
    std::string body(size, '\0');
    std::uint32_t x = seed;
    for (auto& c : body) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return body;
}

std::string Md5(const std::string& data) {
    Poco::MD5Engine engine;
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

std::string Sha256(const std::string& data) {
    Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
    engine.update(data);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

// Serves `body` in pieces of one transfer chunk with a pause after each, so that a test can act
// while the transfer runs (the body stops early when the client goes away).
void ServePaced(TestServer& server, const std::string& path, std::string body, int pauseMs) {
    server.SetRawHandler(path, [body = std::move(body), pauseMs](const TestServer::Request&,
                                                                  TestServer::Connection& connection) {
        if (!connection.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")) return;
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
    response.noContentLength = kind == Unsized::CloseDelimited;
    response.keepAlive = kind != Unsized::CloseDelimited;
    response.chunked = kind != Unsized::CloseDelimited;
    response.chunkSize = 300;
    response.endless = kind == Unsized::EndlessChunked;
    server.SetResponse(path, response);
}

bool Finished(DownloadStatus status) {
    return status == DownloadStatus::Interrupted || status == DownloadStatus::Paused ||
           status == DownloadStatus::Completed || status == DownloadStatus::Failed;
}

const char* Name(DownloadStatus status) {
    static const char* const names[] = {"Idle", "Downloading", "Interrupted", "Paused", "Completed", "Failed"};
    return names[static_cast<int>(status)];
}

class DownloadTest : public ::testing::Test {
protected:
    // A release that names no size unless `expectedSize` is given.
    DownloadInfo Info(const std::string& urlPath, const std::string& checksum, std::int64_t downloadedSize = 0,
                      std::int64_t expectedSize = 0) {
        DownloadInfo info;
        info.url = server.Url(urlPath);
        info.destination = (dir / "Setup.exe").string();
        info.checksum = checksum;
        info.expectedSize = expectedSize;
        info.downloadedSize = downloadedSize;
        return info;
    }

    // Starts and waits for the task's final status.
    DownloadStatus Run(const DownloadInfo& info) {
        downloader.Start(info);
        EXPECT_TRUE(WaitUntil([&] { return Finished(downloader.GetStatus()); }, 30000));
        downloader.Stop();
        return downloader.GetStatus();
    }

    std::string File() const { return ReadFile(dir / "Setup.exe"); }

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
    DownloadInfo info = Info("/dl/Setup.exe", Md5(body), 0, static_cast<std::int64_t>(body.size()));
    info.url = server.HostPort() + "/dl/Setup.exe";  // no scheme: plain HTTP
    EXPECT_EQ(Name(Run(info)), std::string("Completed"));
    EXPECT_TRUE(File() == body);
    EXPECT_EQ(downloader.GetChecksum(), Md5(body));
    EXPECT_EQ(downloader.GetChecksum(), ComputeFileChecksum(dir / "Setup.exe"));
    EXPECT_EQ(downloader.GetExtension(), ".exe");
    EXPECT_DOUBLE_EQ(downloader.GetProgress(), 1.0);
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_FALSE(server.Requests()[0].HasHeader("Range"));
    const std::string quoted = "\"" + info.destination + "\"";
    EXPECT_TRUE(capture.Contains("HttpDownload Start " + info.url + " -> " + quoted + " (expected size: " +
                                 std::to_string(body.size()) + ", checksum: " + Md5(body) + "\n"))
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
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", "", 100000))), std::string("Completed"));
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=67232-");
    EXPECT_EQ(server.Requests()[0].HeaderCount("Range"), 1);
    const std::string file = File();
    ASSERT_EQ(file.size(), body.size());
    EXPECT_EQ(file.substr(0, 67232), std::string(67232, 'X'));
    EXPECT_TRUE(file.substr(67232) == body.substr(67232));
    EXPECT_TRUE(capture.Contains("No expected checksum for " + (dir / "Setup.exe").string() + ". Can't verify download."));
}

TEST_F(DownloadTest, ResumedDownloadWithChecksumIsVerifiedFromTheFile) {
    const std::string body = Body(150000);
    server.ServeFile("/dl/Setup.exe", body);
    WriteFile(dir / "Setup.exe", body.substr(0, 90000));
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body)))), std::string("Completed"));
    EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=57232-");
    EXPECT_TRUE(File() == body);
    EXPECT_EQ(downloader.GetChecksum(), Md5(body));
}

TEST_F(DownloadTest, SmallPartialFileIsRewrittenFromTheStartInPlace) {
    const std::string body = Body(50000);
    server.ServeFile("/dl/Setup.exe", body);
    WriteFile(dir / "Setup.exe", std::string(30000, 'X'));
    struct stat before {};
    ASSERT_EQ(::stat((dir / "Setup.exe").c_str(), &before), 0);
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body), 30000))), std::string("Completed"));
    EXPECT_FALSE(server.Requests()[0].HasHeader("Range"));
    struct stat after {};
    ASSERT_EQ(::stat((dir / "Setup.exe").c_str(), &after), 0);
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
    server.ServeFile("/dl/Setup.exe", body, TestServer::Response(), true);
    for (const bool withChecksum : {true, false}) {
        WriteFile(dir / "Setup.exe", std::string(100000, 'X'));
        server.ClearRequests();
        LogCapture capture;
        EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", withChecksum ? Md5(body) : ""))), std::string("Completed"))
            << withChecksum;
        EXPECT_EQ(server.Requests()[0].Header("Range"), "bytes=67232-");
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
    ServeUnsized(server, "/nolength", body, Unsized::CloseDelimited);
    ServeUnsized(server, "/chunked", body, Unsized::Chunked);

    struct Case {
        const char* name;
        const char* urlPath;
        std::int64_t expectedSize;  // the release's size; 0 = none given
        std::string checksum;
        std::string sha256;
        const char* status;
        std::string logged;
    };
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
    };
    for (const auto& c : cases) {
        fs::remove(path);
        LogCapture capture({"download"});
        DownloadInfo info = Info(c.urlPath, c.checksum, 0, c.expectedSize);
        info.sha256 = c.sha256;
        EXPECT_EQ(Name(Run(info)), std::string(c.status)) << c.name;
        EXPECT_TRUE(capture.Contains(c.logged)) << c.name << ":\n" << capture.All();
        if (std::string(c.status) == "Completed") {
            EXPECT_TRUE(File() == body) << c.name;
            EXPECT_EQ(downloader.GetChecksum(), c.checksum.empty() ? "" : Md5(body)) << c.name;
            EXPECT_EQ(downloader.GetSha256(), c.sha256.empty() ? "" : Sha256(body)) << c.name;
        }
        // A failed SHA-256 removes the file; the other failed checks leave it for the caller.
        const bool deleted = std::string(c.name) == "SHA-256 differs";
        EXPECT_EQ(fs::exists(path), !deleted) << c.name;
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
        fs::remove(path);
        if (c.partial > 0) WriteFile(path, body.substr(0, c.partial));
        LogCapture capture;
        EXPECT_EQ(Name(Run(Info(c.urlPath, Md5(body), 0, c.expectedSize))), std::string("Failed")) << c.name;
        EXPECT_TRUE(capture.Contains(c.logged)) << c.name << ":\n" << capture.All();
        EXPECT_FALSE(fs::exists(path)) << c.name << ": the partial file is deleted";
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
    };
    const Case cases[] = {
        {"refused", "http://" + closed.HostPort() + "/Setup.exe", 0, "Interrupted"},
        {"404 without partial file", server.Url("/missing"), 0, "Failed"},
        {"404 with a small partial file", server.Url("/missing"), 60000, "Failed"},  // offset 27232
        {"404 with a large partial file", server.Url("/missing"), 100000, "Interrupted"},  // offset 67232
    };
    for (const auto& c : cases) {
        fs::remove(dir / "Setup.exe");
        if (c.partial > 0) WriteFile(dir / "Setup.exe", std::string(c.partial, 'X'));
        DownloadInfo info = Info("/", "");
        info.url = c.url;
        EXPECT_EQ(Name(Run(info)), std::string(c.status)) << c.name;
    }
}

TEST_F(DownloadTest, FileReplacedDuringTheTransferNeverCompletesWithTheOtherBytes) {
    // The server sends half the body and waits; meanwhile another program puts a file of its own
    // at the name (removing ours first, or renaming over it). The download writes and checks the
    // inode it opened, so the other file is neither written nor taken for the download.
    const std::string body = Body(100000);
    // As long as the real file: a check by the name's size alone would pass it.
    const std::string planted = std::string(100000, 'A');
    const std::string path = (dir / "Setup.exe").string();
    struct Case {
        const char* name;
        bool rename;
    };
    for (const Case c : {Case{"removed and written again", false}, Case{"renamed over", true}}) {
        fs::remove(path);
        auto release = std::make_shared<std::atomic<bool>>(false);
        server.SetRawHandler("/dl/Setup.exe", [body, release](const TestServer::Request&, TestServer::Connection& connection) {
            if (!connection.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + body.substr(0, 50000))) return;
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
        EXPECT_EQ(Name(downloader.GetStatus()), std::string("Failed")) << c.name;
        EXPECT_TRUE(capture.Contains(path + " was replaced during the download")) << c.name << ":\n" << capture.All();
        EXPECT_FALSE(downloader.TakeVerifiedFile()) << c.name;
        EXPECT_TRUE(File() == planted) << c.name << ": the other file is left as it was";
    }
}

TEST_F(DownloadTest, LinksPlantedAtTheDownloadPathAreNeverWrittenThrough) {
    // Another file of the user's (the victim) and a link to it at the installer's name, set up
    // so that the download would resume into it: the link's name is replaced, the victim stays.
    const std::string body = Body(150000);
    server.ServeFile("/dl/Setup.exe", body);
    const std::string precious = std::string(100000, 'P');
    const fs::path victim = dir / "victim.dat";
    const fs::path path = dir / "Setup.exe";
    struct Case {
        const char* name;
        bool symbolic;
        std::int64_t downloadedSize;
    };
    const Case cases[] = {
        {"symbolic link, resume", true, 100000},
        {"symbolic link, fresh", true, 0},
        {"hard link, resume", false, 100000},
        {"hard link, fresh", false, 0},
    };
    for (const auto& c : cases) {
        fs::remove(path);
        WriteFile(victim, precious);
        if (c.symbolic) {
            fs::create_symlink(victim, path);
        } else {
            fs::create_hard_link(victim, path);
        }
        server.ClearRequests();
        LogCapture capture;
        EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body), c.downloadedSize, 150000))), std::string("Completed"))
            << c.name;
        EXPECT_TRUE(ReadFile(victim) == precious) << c.name << ": the victim file was changed";
        EXPECT_FALSE(server.Requests()[0].HasHeader("Range")) << c.name << ": nothing is resumed from a link";
        EXPECT_TRUE(capture.Contains("Replacing \"" + path.string() + "\" (")) << c.name << ":\n" << capture.All();
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << c.name;
        EXPECT_TRUE(S_ISREG(info.st_mode)) << c.name;
        EXPECT_EQ(info.st_nlink, 1u) << c.name;
        EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
        EXPECT_TRUE(File() == body) << c.name;
    }
}

TEST_F(DownloadTest, NewAndResumedDownloadsAreReadableByTheirOwnerOnly) {
    const std::string body = Body(150000);
    server.ServeFile("/dl/Setup.exe", body);
    const fs::path path = dir / "Setup.exe";
    for (const std::size_t partial : {std::size_t(0), std::size_t(100000)}) {
        fs::remove(path);
        if (partial > 0) {
            WriteFile(path, body.substr(0, partial));
            fs::permissions(path, fs::perms(0666));
        }
        EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(body), 0, 150000))), std::string("Completed")) << partial;
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << partial;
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
    const std::shared_ptr<const VerifiedFile> verified = downloader.TakeVerifiedFile();
    ASSERT_TRUE(verified);
    EXPECT_FALSE(downloader.TakeVerifiedFile()) << "handed over once";
    EXPECT_EQ(verified->Size(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(verified->Md5(), Md5(body));
    EXPECT_EQ(fcntl(verified->Descriptor(), F_GETFL) & O_ACCMODE, O_RDONLY);
    EXPECT_NE(fcntl(verified->Descriptor(), F_GETFD) & FD_CLOEXEC, 0);

    fs::permissions(path, fs::perms(0700));
    int exitCode = -1;
    std::string error;
    EXPECT_TRUE(Velmora::Platform::RunProcessAndWait(path.string(), {}, exitCode, &error)) << error;
    EXPECT_EQ(exitCode, 7);

    WriteFile(dir / "other", "#!/bin/sh\nexit 9\n");
    fs::rename(dir / "other", path);
    std::string read(body.size() + 10, '\0');
    const ssize_t n = ::pread(verified->Descriptor(), &read[0], read.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(body.size()));
    read.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(read, body);
}

TEST_F(DownloadTest, SlowTrickleCountsAsInterrupted) {
    // 20 bytes a second against a shortened rule of 1 KiB in any 300 ms.
    TestServer::Response trickle;
    trickle.body = Body(20000);
    trickle.trickleMs = 50;
    server.SetResponse("/dl/Setup.exe", trickle);
    downloader.SetSlowTransferLimit(std::chrono::milliseconds(300), 1024);
    LogCapture capture;
    EXPECT_EQ(Name(Run(Info("/dl/Setup.exe", Md5(trickle.body), 0, 20000))), std::string("Interrupted"));
    EXPECT_TRUE(capture.Contains("too slow: ")) << capture.All();
    EXPECT_LT(fs::file_size(dir / "Setup.exe"), 1024u);
}

TEST_F(DownloadTest, FullDiskStopsTheTransferAndKeepsWhatWasWritten) {
    const fs::path small = dir / "small-disk";
    fs::create_directories(small);
    if (::geteuid() != 0 || std::system(("mount -t tmpfs -o size=256k tmpfs '" + small.string() + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "needs root and tmpfs mounts to make a small disk";
    }
    const std::string body = Body(3 * 1024 * 1024);
    server.ServeFile("/dl/Setup.exe", body);
    DownloadInfo info = Info("/dl/Setup.exe", Md5(body), 0, static_cast<std::int64_t>(body.size()));
    info.destination = (small / "Setup.exe").string();
    LogCapture capture;
    const DownloadStatus status = Run(info);
    const auto kept = fs::exists(info.destination) ? fs::file_size(info.destination) : 0;
    const std::string read = Velmora::TestSupport::FileText(info.destination);
    std::system(("umount '" + small.string() + "'").c_str());
    EXPECT_EQ(Name(status), std::string("Failed"));
    EXPECT_TRUE(capture.Contains("Cannot write the download into " + small.string() + " : ")) << capture.All();
    EXPECT_GT(kept, 0u) << "the bytes written stay for a later resume";
    EXPECT_TRUE(read == body.substr(0, read.size()));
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
        fs::remove(dir / "Setup.exe");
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
        const std::int64_t partial = static_cast<std::int64_t>(fs::file_size(dir / "Setup.exe"));
        if (c.reset) {
            // A reset may drop the bytes in flight.
            EXPECT_GT(partial, 32768) << c.name;
            EXPECT_LE(partial, static_cast<std::int64_t>(c.cut)) << c.name;
        } else {
            EXPECT_EQ(partial, static_cast<std::int64_t>(c.cut)) << c.name << ": every byte sent reached the file";
        }
        EXPECT_NEAR(downloader.GetProgress(), static_cast<double>(partial) / static_cast<double>(c.size), 1e-9) << c.name;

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
    ServePaced(server, "/dl/Setup.exe", body, 20);
    downloader.Start(Info("/dl/Setup.exe", Md5(body)));
    ASSERT_TRUE(WaitUntil([&] { return downloader.GetProgress() > 0.0; }));
    downloader.Stop();
    EXPECT_EQ(Name(downloader.GetStatus()), std::string("Paused"));
    const auto sizeAtStop = fs::file_size(dir / "Setup.exe");
    EXPECT_LT(sizeAtStop, body.size());
    EXPECT_LE(downloader.GetProgress(), static_cast<double>(sizeAtStop) / static_cast<double>(body.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fs::file_size(dir / "Setup.exe"), sizeAtStop) << "nothing is written after Stop returns";

    // A Start during a transfer first ends the running one, then resumes the file.
    downloader.Start(Info("/dl/Setup.exe", Md5(body)));
    ASSERT_TRUE(WaitUntil([&] { return downloader.GetProgress() > 0.0; }));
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
    trickle.trickleMs = 5;
    server.SetResponse("/dl/Setup.exe", trickle);
    downloader.Start(Info("/dl/Setup.exe", ""));
    ASSERT_TRUE(WaitUntil([&] { return downloader.GetProgress() > 0.0; }));
    const auto start = std::chrono::steady_clock::now();
    downloader.Stop();
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(Name(downloader.GetStatus()), std::string("Paused"));
    EXPECT_LT(seconds, 5.0);
    const auto onDisk = fs::file_size(dir / "Setup.exe");
    EXPECT_GT(onDisk, 0u);
    EXPECT_LT(onDisk, 8192u);
    EXPECT_TRUE(File() == body.substr(0, onDisk));
    EXPECT_NEAR(downloader.GetProgress(), static_cast<double>(onDisk) / 20000.0, 1e-9);
    std::printf("Stop during a trickle returned after %.3f s with %zu bytes on disk\n", seconds,
                static_cast<std::size_t>(onDisk));
}

TEST_F(DownloadTest, DestroyingADownloaderStopsItsTask) {
    ServePaced(server, "/slow", Body(1000 * 8192), 20);
    auto running = std::make_unique<BackgroundDownloader>();
    running->Start(Info("/slow", ""));
    ASSERT_TRUE(WaitUntil([&] { return running->GetProgress() > 0.0; }));
    running.reset();  // returns once the task has noticed the stop
    const auto size = fs::file_size(dir / "Setup.exe");
    EXPECT_LT(size, 1000u * 8192);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fs::file_size(dir / "Setup.exe"), size);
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
    const Case cases[] = {
        {"ftp scheme in capitals", "FTP://127.0.0.1/Setup.exe", "Failed", 0},
        {"ftp scheme", "ftp://" + server.HostPort() + "/dl/Setup.exe", "Failed", 0},
        // No scheme: plain HTTP, whatever the text begins with.
        {"name beginning with ftp", "ftpuser@" + server.HostPort() + "/dl/Setup.exe", "Completed", 1},
    };
    for (const auto& c : cases) {
        fs::remove(dir / "Setup.exe");
        server.ClearRequests();
        DownloadInfo info = Info("/", Md5(body));
        info.url = c.url;
        LogCapture capture;
        EXPECT_EQ(Name(Run(info)), std::string(c.status)) << c.name;
        EXPECT_EQ(server.RequestCount(), c.requests) << c.name;
        EXPECT_EQ(fs::exists(dir / "Setup.exe"), c.requests > 0) << c.name;
        if (c.requests == 0) {
            EXPECT_TRUE(capture.Contains("Unsupported download URL ")) << c.name << capture.All();
        }
    }
}

TEST_F(DownloadTest, PasswordsInTheUrlNeverReachTheLog) {
    const std::string body = Body(1000);
    server.ServeFile("/dl/Setup.exe", body);
    LogCapture capture({"download", "web"});
    DownloadInfo info = Info("/dl/Setup.exe", Md5(body));
    info.url = "http://user:s3cret@" + server.HostPort() + "/dl/Setup.exe";
    EXPECT_EQ(Name(Run(info)), std::string("Completed"));
    EXPECT_TRUE(capture.Contains("HttpDownload Start http://user@" + server.HostPort()));
    EXPECT_EQ(capture.All().find("s3cret"), std::string::npos) << capture.All();
}
