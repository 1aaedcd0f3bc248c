// Fault matrix: the real `updater` binary, end to end under X, against a local test server that
// breaks in scripted ways (cut connections, stalls, wrong answers, hostile TLS peers and archives)
// and on a file system that refuses to cooperate (read-only, missing, full), with a second
// updater of the product started at each phase of the first one's update, and a product that
// does not start after its update. Every case checks the same rules: the installer runs only on
// the file whose MD5 the answer announced (or, for a revert, the earlier release's kept file), and
// the bytes that ran, read at the installer's end, hash to that release; the product is started
// again only after a successful installation; no ".confirm" file ever lies beside another file;
// the updater never crashes and never outlives its time-outs. Each case also
// expects one ending. The cases run side by side; a table "case | outcome | seconds" ends the run.
//
// FAULTS_FILTER=text runs only the cases whose name contains the text; FAULTS_JOBS=n sets the
// number of cases run at once (default 6).

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FaultHarness.h"
#include "WindowRequests.h"
#include "download/PreviousRelease.h"
#include "support/InstallTestSupport.h"
#include "support/TestBytes.h"
#include "support/TestCertificates.h"
#include "support/TestDisplay.h"
#include "support/TestTls.h"

namespace {

namespace fs = boost::filesystem;
using Velmora::Faults::CaseRun;
using Velmora::Faults::Ending;
using Velmora::Faults::InstallerScript;
using Velmora::Faults::NetNamespace;
using Velmora::Faults::TmpfsMount;
using Velmora::TestSupport::RangedAnswer;
using Velmora::TestSupport::TestCertificates;
using Velmora::TestSupport::TestServer;
using Action = InstallerScript::Action;

// Upper bound in milliseconds for one run and for the waits inside a case. Finish kills a run that
// reaches it, so a case whose fault itself lasts about 60 s has to pass a larger bound of its own.
constexpr int kRunTimeoutMs = 60000;
// Has to equal the default size of InstallerScript: the cut offsets, the announced sizes and the
// search for "200000" in the confirm file are all worked out from it, not from the bytes really
// published.
constexpr std::size_t kReleaseSize = 200000;
// 32 KiB. The cut cases probe one byte below it, the value itself and one byte above it, so that a
// boundary error of one byte in the resume shows.
constexpr std::int64_t kOverlap = 32768;

// Serves the release normally except the first request, which `first` spoils.
void SpoilFirstRequest(CaseRun& c, const std::function<void(TestServer::Response&)>& first) {
    // The handler outlives this function, so the counter is shared on the heap and the body is
    // captured by value. It is atomic because requests may be handled on a thread other than the
    // case's.
    auto count = std::make_shared<std::atomic<int>>(0);
    const std::string body = c.Release();
    c.Server().SetHandler(c.FilePath(), [body, count, first](const TestServer::Request& request) {
        TestServer::Response response = RangedAnswer(body, request);
        // fetch_add returns the value before the addition, so it is 0 for the first request alone.
        // Every later request gets the plain ranged answer, which is what lets a resume succeed.
        if (count->fetch_add(1) == 0) first(response);
        return response;
    });
}

// Fixed notation with one decimal, for the table and the notes: 12.34 becomes "12.3" and 64
// becomes "64.0".
std::string Fmt(double seconds) {
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << seconds;
    return text.str();
}

// An empty header value is reported as "no Range", so in the notes a download from byte 0 reads
// differently from a resume.
std::string RangeOf(const TestServer::Request& request) {
    const std::string range = request.Header("Range");
    return range.empty() ? "no Range" : range;
}

// Waits for "Install failed." with its buttons and presses one of them.
bool PressAfterInstallFailed(CaseRun& c, int x) {
    // Waits on the log line and not on the window, since the window is there before its buttons
    // are. A time-out is recorded as a failure here, so a caller may ignore the result and still
    // end as a failed case.
    if (!Velmora::Faults::WaitFor([&] { return c.LogHas("Updater window offers"); }, kRunTimeoutMs)) {
        c.Fail("\"Install failed.\" with its buttons never appeared");
        return false;
    }
    const std::string window = Velmora::Faults::WaitForWindow(c.Process().Pid());
    if (window.empty()) {
        c.Fail("no window to click in");
        return false;
    }
    // Both buttons lie on the same height, so x alone chooses: kLaunchInstallerX or kQuitX.
    return Velmora::Faults::PressButton(window, x, Velmora::Faults::kButtonY);
}

// One row of the matrix. The body runs later, on a worker thread, with a CaseRun of its own, so it
// must capture what it needs by value: the tables the Add functions build it from are gone by
// then.
struct Case {
    std::string name;
    int expectedSeconds;  // the longest cases start first
    std::function<void(CaseRun&)> body;
};

// A release of kReleaseSize bytes that installs successfully, served with ranges.
void PlainRelease(CaseRun& c, const InstallerScript& script = InstallerScript()) {
    // This only publishes: the answer names the file, but nothing serves it yet. The case has to
    // follow with ServeRelease, SpoilFirstRequest or a handler of its own, unless a missing file
    // is what it is about.
    c.Publish(c.MakeInstaller(script));
}

// Makes 20 cases: ten offsets, each once with a clean close and once with a reset. Only the first
// request is cut, so each case needs at least a working second attempt unless all bytes had
// already arrived.
void AddCutCases(std::vector<Case>& cases) {
    // The offsets cover nothing sent, a single byte, a small part, the three values around
    // kOverlap, 64 KiB and 128 KiB, all but the last byte, and a connection that breaks only after
    // the complete body.
    const std::size_t offsets[] = {0, 1, 8192, kOverlap - 1, kOverlap, kOverlap + 1, 65536, 131072,
                                   kReleaseSize - 1, kReleaseSize};
    for (const bool reset : {false, true}) {
        for (const std::size_t offset : offsets) {
            const std::string name = std::string(reset ? "reset" : "close") + " after " + std::to_string(offset) +
                                     " of " + std::to_string(kReleaseSize) + " bytes";
            // offset and reset are loop variables, captured by value because the body runs long
            // after the loop has ended.
            cases.push_back({name, 5, [offset, reset](CaseRun& c) {
                PlainRelease(c);
                SpoilFirstRequest(c, [offset, reset](TestServer::Response& r) {
                    r.closeAfter = offset;
                    r.reset = reset;
                });
                c.Start();
                const Ending ending = c.Finish(kRunTimeoutMs);
                const auto requests = c.Server().RequestsFor(c.FilePath());
                std::string ranges;
                // Starts at the second request, because the first is the one that was cut. Two
                // requests give a note such as "2 request(s): then bytes=..."; a single request
                // leaves the list empty and the note short.
                for (std::size_t i = 1; i < requests.size(); ++i) ranges += (i > 1 ? ", " : "") + RangeOf(requests[i]);
                c.Note(std::to_string(requests.size()) + " request(s)" + (ranges.empty() ? "" : ": then " + ranges));
                // A reset and a clean close before the announced length are both interruptions,
                // wherever they fall: the download is resumed and installed.
                c.Expect(Ending::Installed, ending);
            }});
        }
    }
}

// Faults of the server's timing, range handling and status codes. The stalls last 20 s, twice the
// client's 10 s time-out, so a run that ends in between was ended by the client and not by the
// server giving in.
void AddServerCases(std::vector<Case>& cases) {
    cases.push_back({"stall mid-body past the 10 s time-out", 14, [](CaseRun& c) {
        PlainRelease(c);
        SpoilFirstRequest(c, [](TestServer::Response& r) {
            // Half of the 200000 bytes arrive, then the connection is silent for 20 s and is
            // reset. The reset keeps the stalled connection from delivering the rest, so the
            // installation can only come from the second request.
            r.stallAfter = 100000;
            r.stallMs = 20000;
            r.reset = true;
        });
        c.Start();
        const Ending ending = c.Finish(kRunTimeoutMs);
        c.Expect(Ending::Installed, ending);
        const auto requests = c.Server().RequestsFor(c.FilePath());
        c.Check(requests.size() == 2, std::to_string(requests.size()) + " requests instead of 2");
        // The lower bound leaves half a second of tolerance below the 10 s time-out; the upper one
        // is the length of the server's stall. 10.4 s passes, while 20.1 s would mean that the
        // updater had waited for the server.
        c.Check(c.Seconds() >= 9.5 && c.Seconds() < 20.0, "not resumed after the 10 s time-out");
        if (requests.size() > 1) c.Note("resumed with " + RangeOf(requests[1]) + " after the time-out");
    }});
    // Needs a raw handler, since an ordinary response would send its headers at once. The first
    // connection gets no byte at all, which tests the wait for the headers instead of the wait
    // inside a body.
    cases.push_back({"stall before the installer's headers", 14, [](CaseRun& c) {
        PlainRelease(c);
        auto count = std::make_shared<std::atomic<int>>(0);
        const std::string body = c.Release();
        c.Server().SetRawHandler(c.FilePath(), [body, count](const TestServer::Request&, TestServer::Connection& conn) {
            if (count->fetch_add(1) == 0) {
                conn.Sleep(20000);
                conn.CloseAfter();
                return;
            }
            // The whole file with status 200 is enough here: the first attempt delivered nothing,
            // so there is nothing to resume.
            conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        });
        c.Start();
        const Ending ending = c.Finish(kRunTimeoutMs);
        c.Expect(Ending::Installed, ending);
        c.Check(c.Seconds() >= 9.5 && c.Seconds() < 20.0, "not retried after the 10 s time-out");
        c.Note(std::to_string(c.FileRequests()) + " requests");
    }});
    cases.push_back({"stall on the resources request", 12, [](CaseRun& c) {
        PlainRelease(c);
        // Set after PlainRelease, which publishes the ordinary answer for the same path. No
        // installer is served, because the run has to end before it would ask for one.
        c.Server().SetRawHandler(CaseRun::AnswerPath(), [](const TestServer::Request&, TestServer::Connection& conn) {
            conn.Sleep(20000);
            conn.CloseAfter();
        });
        c.Start();
        c.Expect(Ending::NotStarted, c.Finish(kRunTimeoutMs));
        c.Check(c.LogHas("Could not connect to resources server."), "no connection failure logged");
        c.Check(c.Seconds() >= 9.5 && c.Seconds() < 20.0, "the 10 s time-out did not end the request");
    }});
    // Each byte arrives well inside the 10 s time-out, so a limit on silence never fires. Only a
    // limit on the time for the whole answer can end this run.
    cases.push_back({"resources answer trickled past 60 s", 64, [](CaseRun& c) {
        PlainRelease(c);
        c.ServeRelease();
        // Headers at once, then the body a byte every 400 ms: some 160 s if waited for.
        const std::string answer = c.AnswerJson();
        c.Server().SetRawHandler(CaseRun::AnswerPath(), [answer](const TestServer::Request&, TestServer::Connection& conn) {
            // Write and Sleep return false once the connection is gone. Leaving at once then frees
            // the handler instead of letting it sleep through the rest of the answer.
            if (!conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n")) return;
            for (const char ch : answer) {
                if (!conn.Write(std::string(1, ch)) || !conn.Sleep(400)) return;
            }
        });
        c.Start();
        // 90 s and not kRunTimeoutMs: the bound under test is itself 60 s, and with an equal limit
        // Finish could kill the updater just as it gives up by itself.
        c.Expect(Ending::NotStarted, c.Finish(90000));
        c.Check(c.LogHas("Resources answer not complete after 60 s, refused: "), "the bound was not logged");
        c.Check(c.LogHas(" Could not connect to resources server."), "not ended as a connection failure");
        // ServeRelease made the file available, so a count of zero shows that the updater stopped
        // at the answer and did not merely fail to find the installer.
        c.Check(c.FileRequests() == 0, "the installer was requested");
    }});
    // The first transfer is reset half-way, so the second request asks for a range and gets status
    // 200 with all bytes instead. Appending those to the partial file would spoil it; the case
    // passes only if the file is written again from byte 0.
    cases.push_back({"server ignores Range on the resume", 5, [](CaseRun& c) {
        PlainRelease(c);
        auto count = std::make_shared<std::atomic<int>>(0);
        const std::string body = c.Release();
        // The request is ignored on purpose: RangedAnswer would honour its Range header, and the
        // case would no longer test anything.
        c.Server().SetHandler(c.FilePath(), [body, count](const TestServer::Request&) {
            TestServer::Response r;
            r.body = body;  // always 200 with the whole file
            if (count->fetch_add(1) == 0) {
                r.closeAfter = 100000;
                r.reset = true;
            }
            return r;
        });
        c.Start();
        c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
        const auto requests = c.Server().RequestsFor(c.FilePath());
        if (requests.size() > 1) c.Note(RangeOf(requests[1]) + " answered 200: file rewritten from byte 0");
        c.Check(c.LogHas("Range ignored by the server"), "the ignored range went unnoticed");
    }});
    // The file on the server is replaced between the first attempt and the resume.
    for (const std::size_t newSize : {std::size_t{250000}, std::size_t{50000}}) {
        // Only words the name: 250000 is above the release's 200000 and reads "grew to", 50000
        // reads "shrank to".
        const bool grew = newSize > kReleaseSize;
        cases.push_back({std::string("file changed between attempts (") + (grew ? "grew to " : "shrank to ") +
                             std::to_string(newSize) + ")",
                         6, [newSize](CaseRun& c) {
            PlainRelease(c);
            InstallerScript other;
            // Gives the other file different content and not just another length. Should it ever
            // be run, its status 7 would end in "Install failed." and not in the expected ending.
            other.silentExit = 7;
            other.size = newSize;
            const std::string changed = c.MakeInstaller(other);
            auto count = std::make_shared<std::atomic<int>>(0);
            const std::string body = c.Release();
            c.Server().SetHandler(c.FilePath(), [body, changed, count](const TestServer::Request& request) {
                if (count->fetch_add(1) == 0) {
                    TestServer::Response r = RangedAnswer(body, request);
                    r.closeAfter = 100000;
                    r.reset = true;
                    return r;
                }
                // From the second request on, the range is taken from the other file. When that
                // file has grown, the range exists and yields a mixture of two files; when it has
                // shrunk to 50000 bytes, a range starting beyond its end cannot be served.
                return RangedAnswer(changed, request);
            });
            c.Start();
            c.Expect(Ending::UpdateFailed, c.Finish(kRunTimeoutMs));
            // Both ways of failing are right, so the case does not insist on one; the note records
            // which of them happened.
            c.Note(std::to_string(c.FileRequests()) + " requests; " +
                   (c.LogHas("Bad checksum") ? "mixed file failed the MD5 check" : "resumes refused (416)"));
        }});
    }
    for (const int status : {404, 500}) {
        // Makes two cases for each status, one where the resources answer fails and one where only
        // the installer does. The first ends before there is a window (NotStarted), the second
        // after the update has begun (UpdateFailed).
        cases.push_back({"resources answer " + std::to_string(status), 3, [status](CaseRun& c) {
            PlainRelease(c);
            c.ServeRelease();
            // Comes after PlainRelease and replaces the good answer it published. The body "{}" is
            // valid JSON, so it is the status that has to end the run.
            c.Server().SetResponse(CaseRun::AnswerPath(), TestServer::Response::WithStatus(status, "{}"));
            c.Start();
            c.Expect(Ending::NotStarted, c.Finish(kRunTimeoutMs));
            c.Check(c.FileRequests() == 0, "the installer was requested");
        }});
        cases.push_back({"installer answer " + std::to_string(status), 4, [status](CaseRun& c) {
            PlainRelease(c);
            c.Server().SetResponse(c.FilePath(), TestServer::Response::WithStatus(status, "<html>error</html>"));
            c.Start();
            c.Expect(Ending::UpdateFailed, c.Finish(kRunTimeoutMs));
            c.Note(std::to_string(c.FileRequests()) + " request(s)");
        }});
    }
}

// Faults in what the server says about the release: answers that cannot be read, an answer too
// long to be read, and sizes or checksums that disagree with the file.
void AddAnswerCases(std::vector<Case>& cases) {
    struct JsonCase {
        const char* name;
        // A function and not a string, because the truncated answer is cut from the case's own
        // answer, which exists only once that case has published its release.
        std::function<std::string(const CaseRun&)> answer;
    };
    const JsonCase broken[] = {
        {"invalid JSON answer", [](const CaseRun&) { return std::string("{\"resources\": [{product_sku: FAULT-1}]"); }},
        {"truncated JSON answer",
         [](const CaseRun& c) {
             const std::string full = c.AnswerJson();
             // Half of a well-formed answer: it starts like a good one and breaks off in the
             // middle, unlike the invalid answer, which is complete but malformed.
             return full.substr(0, full.size() / 2);
         }},
        {"empty answer", [](const CaseRun&) { return std::string(); }},
    };
    for (const auto& j : broken) {
        // Copied out of the table, because j refers to a local array that no longer exists when
        // the body runs.
        auto make = j.answer;
        cases.push_back({j.name, 3, [make](CaseRun& c) {
            PlainRelease(c);
            c.ServeRelease();
            // Sent with status 200, so the failure has to come from reading the text. The empty
            // answer takes the same path and must be reported in the same words as the malformed
            // ones.
            c.Server().SetResponse(CaseRun::AnswerPath(), TestServer::Response::WithStatus(200, make(c)));
            c.Start();
            c.Expect(Ending::NotStarted, c.Finish(kRunTimeoutMs));
            c.Check(c.LogHas("Invalid json format Response"), "the broken answer was not reported");
        }});
    }
    // Answers are read up to 1 MiB: a longer one is refused without reading the rest.
    cases.push_back({"JSON answer of 8 MB (40000 other products)", 6, [](CaseRun& c) {
        PlainRelease(c);
        c.ServeRelease();
        std::string answer = c.AnswerJson();
        std::string decoys;
        // Each item is some 250 bytes long, so 40000 of them lie far beyond the limit of 1048576
        // bytes. Each is well-formed and names another product, so the length is the only thing
        // wrong with the answer.
        for (int i = 0; i < 40000; ++i) {
            decoys += "{\"product_sku\": \"OTHER-" + std::to_string(i) +
                      "\", \"name\": \"Other product\", \"permalink\": \"http://127.0.0.1/files/other/" +
                      std::to_string(i) + "/Setup.exe\", \"version\": \"9.9.9.9\", \"size\": 123456, "
                      "\"checksum\": \"0123456789abcdef0123456789abcdef\", \"resources_site_link\": "
                      "\"http://127.0.0.1/\"}, ";
        }
        // Inserted right after the bracket that opens the list. Each decoy ends with a comma and a
        // space, so the genuine item follows them as the last one and the JSON stays valid.
        answer.insert(answer.find('[') + 1, decoys);
        c.Server().SetResponse(CaseRun::AnswerPath(), TestServer::Response::WithStatus(200, answer));
        c.Start();
        c.Expect(Ending::NotStarted, c.Finish(kRunTimeoutMs));
        c.Check(c.LogHas("bytes refused (limit 1048576 bytes)"), "the oversized answer was not refused");
        c.Note(std::to_string(answer.size() / 1000000) + " MB answer refused");
    }});
    cases.push_back({"answer announces a wrong size (+1000)", 4, [](CaseRun& c) {
        PlainRelease(c);
        c.ServeRelease();
        // AnswerJson takes raw JSON values: the size goes in as a bare number, while a string such
        // as the checksum in the next case has to bring its own quotes.
        c.Server().SetResponse(CaseRun::AnswerPath(),
                               TestServer::Response::WithStatus(
                                   200, c.AnswerJson({{"size", std::to_string(kReleaseSize + 1000)}})));
        c.Start();
        // The release's size bounds the download: a server that announces another is refused.
        c.Expect(Ending::UpdateFailed, c.Finish(kRunTimeoutMs));
        // The file is served intact with its true length, 200000, against an announced 201000. The
        // log line shows that the two numbers were compared, and not that the run failed for some
        // other reason.
        c.Check(c.LogHas("The server announces"), "the size disagreement was not reported");
    }});
    cases.push_back({"answer announces a wrong checksum", 4, [](CaseRun& c) {
        PlainRelease(c);
        c.ServeRelease();
        const std::string wrong = "0123456789abcdef0123456789abcdef";
        c.Server().SetResponse(CaseRun::AnswerPath(),
                               TestServer::Response::WithStatus(200, c.AnswerJson({{"checksum", "\"" + wrong + "\""}})));
        // The harness checks confirmed and executed files against this value. Once it is the wrong
        // one, even the genuine release counts as a file that must not be confirmed or run.
        c.SetChecksum(wrong);
        c.Start();
        c.Expect(Ending::UpdateFailed, c.Finish(kRunTimeoutMs));
        c.Check(c.LogHas("Bad checksum"), "no checksum failure logged");
    }});
    cases.push_back({"server announces more than it sends", 4, [](CaseRun& c) {
        PlainRelease(c);
        c.Server().SetHandler(c.FilePath(), [body = c.Release()](const TestServer::Request&) {
            TestServer::Response r;
            r.body = body;
            // The header promises 201000 bytes while the body holds 200000. The resources answer
            // still gives the true size, so the header alone is enough to refuse the transfer.
            r.announcedLength = static_cast<std::int64_t>(body.size() + 1000);
            return r;
        });
        c.Start();
        // The announced length is not the release's size: refused before any byte is written.
        c.Expect(Ending::UpdateFailed, c.Finish(kRunTimeoutMs));
        // One request exactly: a wrong length is final, and not an interruption that is answered
        // with a resume.
        c.Check(c.FileRequests() == 1, std::to_string(c.FileRequests()) + " requests instead of 1");
        c.Check(c.LogHas("The server announces"), "the size disagreement was not reported");
        // "is expected" belongs to the later check of the received size. Its absence shows that
        // the refusal came from the header, before the body counted.
        c.Check(!c.LogHas("is expected"), "a body cut short reached the size check");
    }});
    cases.push_back({"server announces less than the release", 4, [](CaseRun& c) {
        PlainRelease(c);
        c.Server().SetHandler(c.FilePath(), [body = c.Release()](const TestServer::Request&) {
            TestServer::Response r;
            // Here header and body agree with each other at 199000 bytes; only the release's size
            // of 200000 contradicts them. A check for a complete transfer alone would accept this
            // file.
            r.body = body.substr(0, body.size() - 1000);
            return r;
        });
        c.Start();
        c.Expect(Ending::UpdateFailed, c.Finish(kRunTimeoutMs));
        c.Check(c.LogHas("The server announces"), "the size disagreement was not reported");
    }});
}

// Faults of the disk below Downloads. The cases with a tmpfs need the right to mount and are
// skipped with the reason when the mount fails.
void AddFileSystemCases(std::vector<Case>& cases) {
    cases.push_back({"Downloads folder read-only", 4, [](CaseRun& c) {
        PlainRelease(c);
        c.ServeRelease();
        // Declared outside the branch so that the mount lasts until the body returns. Inside it,
        // the folder would be writable again before the updater starts.
        std::unique_ptr<TmpfsMount> mount;
        if (::geteuid() == 0) {
            // Permission bits do not stop root: a read-only mount does.
            mount = std::make_unique<TmpfsMount>(c.Downloads(), "size=1m", true);
            if (!mount->Ok()) return c.Skip("running as root and " + mount->Reason());
        } else {
            // Without root, mode 0500 is enough: the folder can be listed and entered, but no file
            // can be created in it. It has to exist before its mode can be set.
            fs::create_directories(c.Downloads());
            fs::permissions(c.Downloads(), fs::owner_read | fs::owner_exe);
        }
        c.Start();
        c.Expect(Ending::UpdateFailed, c.Finish(kRunTimeoutMs));
        c.Check(c.InstallerRuns().empty(), "an installer ran");
    }});
    cases.push_back({"Downloads folder whose parent is missing", 4, [](CaseRun& c) {
        PlainRelease(c);
        c.ServeRelease();
        // Two levels are missing, "gone" and "Downloads" in it. The check below looks at the outer
        // one, so making either of them fails the case.
        c.SetDownloadsFolder(c.Dir() / "gone" / "Downloads");
        c.Start();
        c.Expect(Ending::UpdateFailed, c.Finish(kRunTimeoutMs));
        c.Check(!fs::exists(c.Dir() / "gone"), "the missing parent was created");
    }});
    cases.push_back({"disk fills up during the download (256 KiB tmpfs, 1 MiB release)", 5, [](CaseRun& c) {
        InstallerScript script;
        // 1 MiB, four times the tmpfs, so the disk is full long before the download ends.
        script.size = 1 << 20;
        PlainRelease(c, script);
        c.ServeRelease();
        TmpfsMount mount(c.Downloads(), "size=256k");
        if (!mount.Ok()) return c.Skip(mount.Reason());
        c.Start();
        c.Expect(Ending::UpdateFailed, c.Finish(kRunTimeoutMs));
        // The failure alone would not do: the user has to be told the cause, so the text shown in
        // the window is looked for in the log.
        c.Check(c.LogHas("Updater window says why the update failed (No space left on the disk.)"),
                "the window did not say the disk is full");
        // Read while the mount still exists. The partial file lies on the tmpfs and disappears
        // with it when the body returns.
        c.Note(std::to_string(fs::exists(c.PartialFile()) ? fs::file_size(c.PartialFile()) : 0) +
               " bytes on disk, " + std::to_string(c.FileRequests()) + " request(s)");
    }});
    cases.push_back({"disk full for the confirm file (tmpfs = release size)", 5, [](CaseRun& c) {
        InstallerScript script;
        // 49 pages of 4096 bytes are 200704 bytes. The tmpfs below has exactly this size, so an
        // installer of whole pages fills it to the last one and leaves no page for the content of
        // a confirm file.
        script.size = 49 * 4096;
        PlainRelease(c, script);
        c.ServeRelease();
        TmpfsMount mount(c.Downloads(), "size=" + std::to_string(49 * 4096));
        if (!mount.Ok()) return c.Skip(mount.Reason());
        c.Start();
        const Ending ending = c.Finish(kRunTimeoutMs);
        c.Expect(Ending::UpdateFailed, ending);
        // The ending is the same either way. The note tells whether the confirm file was really
        // the write that failed.
        c.Note(c.LogHas("Could not write confirm file") ? "confirm write failed and was reported"
                                                        : "confirm file written");
    }});
    // Runs the updater twice in one case: the first run is killed with part of the file stored,
    // the second has to finish the update from what it finds.
    cases.push_back({"SIGKILL during the download, then a second run", 8, [](CaseRun& c) {
        PlainRelease(c);
        auto count = std::make_shared<std::atomic<int>>(0);
        const std::string body = c.Release();
        c.Server().SetHandler(c.FilePath(), [body, count](const TestServer::Request& request) {
            TestServer::Response r = RangedAnswer(body, request);
            if (count->fetch_add(1) == 0) {
                // The server goes silent for 30 s after 150000 bytes. That keeps the first run in
                // the middle of its download until the kill, however fast the machine is.
                r.stallAfter = 150000;
                r.stallMs = 30000;
            }
            return r;
        });
        auto& first = c.Start();
        // The first request is for the resources answer and the second for the installer, so two
        // requests mean that the download has been asked for.
        if (!c.Server().WaitForRequests(2, 20000)) c.Fail("the download never started");
        // Killed once part of the file is on the disk.
        const bool partStored = Velmora::Faults::WaitFor(
            [&] {
                // With an error code, a file that does not exist yet is simply "not there yet";
                // the throwing form would end the case at the first look.
                boost::system::error_code ec;
                const auto size = fs::file_size(c.PartialFile(), ec);
                return !ec && size > 0;
            },
            20000);
        c.Check(partStored, "no part of the file was stored before the kill");
        first.Kill(SIGKILL);
        // Has to be marked before Finish, which classifies the ending and would otherwise have to
        // take the kill for a crash.
        c.MarkKilled();
        c.Finish(10000);
        // -1 stands for no partial file, which keeps it apart from an empty one in the note.
        const std::int64_t partial = fs::exists(c.PartialFile()) ? fs::file_size(c.PartialFile()) : -1;
        c.Check(!fs::exists(fs::path(c.DownloadedFile().string() + ".confirm")), "confirm file after the kill");
        // The connection of the killed run may still be inside its 30 s stall. It is dropped so
        // that the second run meets a server with nothing left over from the first.
        c.Server().DropConnections();
        c.Start();
        c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
        const auto requests = c.Server().RequestsFor(c.FilePath());
        // Looks at the last request for the file, which belongs to the second run. A Range header
        // there means that the stored part was used.
        const bool resumed = !requests.empty() && !requests.back().Header("Range").empty();
        c.Note("partial file after the kill: " + std::to_string(partial) + " bytes; second run " +
               (resumed ? "resumed it (" + RangeOf(requests.back()) + ")" : "started afresh"));
    }});
}

// What happens once the verified installer runs and fails, dies or hangs, and what the two buttons
// do. The updater must not leave a running installer behind, and must not run a file whose confirm
// file no longer fits.
void AddInstallerCases(std::vector<Case>& cases) {
    cases.push_back({"installer exits with status 3", 6, [](CaseRun& c) {
        InstallerScript script;
        // Both modes fail, so the result does not depend on which mode the updater uses; the count
        // of runs below shows that only the silent one took place.
        script.silentExit = 3;
        script.interactiveExit = 3;
        PlainRelease(c, script);
        c.ServeRelease();
        c.Start();
        // The result may be ignored: a missing window is already recorded as a failure, and Finish
        // is needed in either case to end the run.
        PressAfterInstallFailed(c, Velmora::Faults::kQuitX);
        c.Expect(Ending::InstallFailedQuit, c.Finish(30000));
        // InstallerRuns holds two lines for each finished run, "run: ..." and "exit N", so two
        // entries are one run.
        c.Check(c.InstallerRuns().size() == 2, "the installer should have run once");
    }});
    cases.push_back({"installer killed by SIGKILL", 6, [](CaseRun& c) {
        InstallerScript script;
        // The script sends itself the signal, so there is no exit status to report. The updater
        // has to log the signal and treat the end as a failed installation.
        script.silent = Action::KillSelf;
        PlainRelease(c, script);
        c.ServeRelease();
        c.Start();
        PressAfterInstallFailed(c, Velmora::Faults::kQuitX);
        c.Expect(Ending::InstallFailedQuit, c.Finish(30000));
        c.Check(c.LogHas("was ended by signal 9"), "the signal was not logged");
    }});
    cases.push_back({"silent installer hangs, user closes the window: it waits, the installer fails", 8, [](CaseRun& c) {
        InstallerScript script;
        script.silent = Action::HangUntilReleased;
        PlainRelease(c, script);
        c.ServeRelease();
        auto& process = c.Start();
        // The script's process id file shows that the installer is running. A close request before
        // that moment would test a cancelled download instead.
        if (!Velmora::Faults::WaitFor([&] { return fs::exists(c.InstallerPidFile()); }, kRunTimeoutMs)) {
            return c.Fail("the installer never started");
        }
        const std::string window = Velmora::Faults::WaitForWindow(process.Pid());
        c.Check(Velmora::TestSupport::RequestClose(window), "close request not sent");
        // Set before Finish classifies the run. The expected ending is still InstallFailedQuit,
        // because the close takes effect only after the installer has ended and failed.
        c.MarkClosedByUser();
        // Nothing tells from outside that the updater is waiting: it is given two seconds to end
        // (wrongly) and checked to be still there.
        const bool waited = !Velmora::Faults::WaitFor([&] { return !process.Running(); }, 2000);
        // The user gives up on the installer too: it fails, and the updater ends as after
        // "Install failed." and "Quit" (the installer is kept).
        Velmora::TestSupport::WriteFile(c.InstallerReleaseFile(), "");
        // Starts the clock at the release, so the note gives the time the updater needed to end
        // after its installer, without the two seconds of deliberate waiting.
        const auto released = std::chrono::steady_clock::now();
        c.Expect(Ending::InstallFailedQuit, c.Finish(30000));
        const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - released).count();
        c.Note(std::string(waited ? "waited for the running installer" : "quit without waiting") + ", ended " +
               Fmt(after) + " s after it");
        c.Check(waited, "the updater left a running installer behind");
        c.Check(c.LogHas("Updater window message: Closing after the installation..."), "the window did not say it waits");
        // A failed installer is kept for the user, unlike one that succeeded, of which nothing may
        // stay in Downloads.
        c.Check(fs::exists(c.DownloadedFile()), "the installer that failed is not kept");
    }});
    cases.push_back({"interactive installer hangs, user presses Quit", 10, [](CaseRun& c) {
        InstallerScript script;
        // The silent run has to fail first, because only then does the window offer "Launch
        // Installer"; the run that button starts is the one that hangs.
        script.silentExit = 3;
        script.interactive = Action::HangUntilReleased;
        PlainRelease(c, script);
        c.ServeRelease();
        auto& process = c.Start();
        if (!PressAfterInstallFailed(c, Velmora::Faults::kLaunchInstallerX)) return;
        // Two lines come from the finished silent run, and the third is the "run:" line of the
        // interactive one. Three lines therefore mean that the second run has started and not yet
        // ended.
        if (!Velmora::Faults::WaitFor([&] { return c.InstallerRuns().size() >= 3; }, 20000)) {
            return c.Fail("\"Launch Installer\" did not start the installer");
        }
        const std::string window = Velmora::Faults::WaitForWindow(process.Pid());
        Velmora::Faults::PressButton(window, Velmora::Faults::kQuitX, Velmora::Faults::kButtonY);
        // As above: two seconds to end (wrongly) while the installer still runs.
        const bool waited = !Velmora::Faults::WaitFor([&] { return !process.Running(); }, 2000);
        // The script waits for this file. It is written only after the check that the updater
        // stayed, since a released installer would let it end rightly.
        Velmora::TestSupport::WriteFile(c.InstallerReleaseFile(), "");
        c.Expect(Ending::InstallFailedQuit, c.Finish(30000));
        c.Note(waited ? "Quit waited for the running installer" : "Quit did not wait for the installer");
    }});
    // The confirm file is changed while the window waits for the user. The updater has to notice
    // by itself, before a button is pressed, and fetch and verify the file again.
    cases.push_back({"confirm file edited to another size", 10, [](CaseRun& c) {
        InstallerScript script;
        script.silentExit = 3;  // fails silently, succeeds with its own interface
        PlainRelease(c, script);
        c.ServeRelease();
        auto& process = c.Start();
        if (!Velmora::Faults::WaitFor([&] { return c.LogHas("Updater window offers"); }, kRunTimeoutMs)) {
            return c.Fail("no \"Install failed.\"");
        }
        // While "Install failed." waits for the user, the installer and its confirm file stay.
        const fs::path confirm = c.DownloadedFile().string() + ".confirm";
        // Taken before the edit, so that a request counted later can only be a reaction to it.
        const std::size_t requestsBefore = c.FileRequests();
        std::string text = Velmora::TestSupport::ReadFile(confirm);
        // The size stands in the confirm file as a quoted string. Searching with the quotes keeps
        // "200000" from matching inside a longer number.
        const std::string size = "\"" + std::to_string(kReleaseSize) + "\"";
        const std::size_t at = text.find(size);
        // Stops here when the size is not found, since replacing at an invalid position would
        // throw and hide what the file really held.
        if (at == std::string::npos) return c.Fail("unexpected confirm file: " + text);
        // 200005 instead of 200000. The text stays well-formed and keeps its length; only the size
        // no longer fits the installer.
        text.replace(at, size.size(), "\"" + std::to_string(kReleaseSize + 5) + "\"");
        Velmora::TestSupport::WriteFile(confirm, text);

        // The poll distrusts it: the confirm file goes, the download resumes and is verified again.
        const bool renewed = Velmora::Faults::WaitFor(
            [&] {
                // Both halves are needed: a further request proves a new download, and the true
                // size in the confirm file proves that the download was verified again, not just
                // that the edited file was removed.
                return c.FileRequests() > requestsBefore && fs::exists(confirm) &&
                       Velmora::TestSupport::ReadFile(confirm).find(size) != std::string::npos;
            },
            20000);
        c.Check(renewed, "the edited confirm file was not replaced after a new verified download");
        const std::string window = Velmora::Faults::WaitForWindow(process.Pid());
        Velmora::Faults::PressButton(window, Velmora::Faults::kLaunchInstallerX, Velmora::Faults::kButtonY);
        c.Expect(Ending::Installed, c.Finish(30000));
        // Four lines are two runs: the silent one, which ended with status 3, and the one started
        // by the button, which succeeded.
        c.Check(c.InstallerRuns().size() == 4, "expected one silent and one interactive run");
        c.Note("edited confirm distrusted at the next poll, file fetched again (" +
               std::to_string(c.FileRequests() - requestsBefore) + " request), \"Launch Installer\" ran the verified file");
    }});
}

// Two transfers that would never end in a useful time: one so slow that it must still be
// tolerated, and one so long that it must not be started.
void AddSlowAndEndlessCases(std::vector<Case>& cases) {
    cases.push_back({"trickle: 1 byte every 8 s (inside the time-out)", 28, [](CaseRun& c) {
        PlainRelease(c);
        SpoilFirstRequest(c, [](TestServer::Response& r) {
            // 8 s between bytes is below the 10 s time-out, so each byte restarts the wait. Three
            // bytes take some 24 s, after which the reset turns the trickle into an ordinary
            // interruption.
            r.trickleMs = 8000;
            r.closeAfter = 3;
            r.reset = true;
        });
        auto& process = c.Start();
        // The fault itself: 20 s of the trickle, in which no time-out may fire.
        std::this_thread::sleep_for(std::chrono::milliseconds(20000));
        // Still running alone would not be enough: a second request would mean that the time-out
        // had fired and the download had been tried again.
        const bool stillWaiting = process.Running() && c.FileRequests() == 1;
        c.Check(stillWaiting, "the trickle was not waited for");
        c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
        c.Note(std::string(stillWaiting ? "no time-out fired for 20 s at 1 byte per 8 s" : "gave up early") +
               "; installed after the server reset");
    }});
    cases.push_back({"endless data: 512 MiB announced for a 200 kB release", 15, [](CaseRun& c) {
        PlainRelease(c);
        c.Server().SetHandler(c.FilePath(), [](const TestServer::Request&) {
            TestServer::Response r;
            r.endless = true;
            // 536870912 bytes announced against a release of 200000. The body never ends by
            // itself, so only the announced length can stop the transfer early.
            r.announcedLength = std::int64_t{512} << 20;
            return r;
        });
        c.Start();
        c.Expect(Ending::UpdateFailed, c.Finish(120000));
        const auto onDisk = fs::exists(c.PartialFile()) ? fs::file_size(c.PartialFile()) : 0;
        // The shift gives whole MiB rounded down, so anything below 1 MiB, including no file at
        // all, reads as 0.
        c.Note("wrote " + std::to_string(onDisk >> 20) + " MiB in " + Fmt(c.Seconds()) +
               " s: the announced size is not the release's, refused before the body");
    }});
}

// Runs the update over HTTPS against servers the client has to accept or refuse. The control cases
// show that the set-up works, so that a refusal in the others is due to the fault and not to the
// test's own certificates.
void AddTlsCases(std::vector<Case>& cases) {
    struct TlsCase {
        const char* name;
        // Called inside the case and not while the table is built, so the certificates and the
        // network namespace are made only by cases that run. An empty result means that the
        // function has already called Skip.
        std::function<std::optional<TestServer::Options>(CaseRun&)> options;  // nothing: skipped
        bool accepted;
    };
    const TlsCase tls[] = {
        {"TLS: certificate from a trusted root (control)", [](CaseRun&) {
             return std::optional<TestServer::Options>(Velmora::TestSupport::HttpsServerOptions(TestCertificates::Get().Server()));
         }, true},
        // The name is checked for loopback peers too: no network namespace needed.
        {"TLS: certificate for localhost, asked as localhost (control)", [](CaseRun&) {
             // urlHost makes the case's URLs name "localhost" and not an address, so the name in
             // the certificate is what the client has to compare.
             auto options = Velmora::TestSupport::HttpsServerOptions(TestCertificates::Get().Issue("localhost-only", {"DNS:localhost"}));
             options.urlHost = "localhost";
             return std::optional<TestServer::Options>(options);
         }, true},
        {"TLS: certificate for another name, asked as localhost", [](CaseRun&) {
             // Asked under the same host name as the control before it, so the certificate is the
             // only difference between the two.
             auto options = Velmora::TestSupport::HttpsServerOptions(TestCertificates::Get().OtherHost());
             options.urlHost = "localhost";
             return std::optional<TestServer::Options>(options);
         }, false},
        {"TLS: self-signed certificate", [](CaseRun&) {
             return std::optional<TestServer::Options>(Velmora::TestSupport::HttpsServerOptions(TestCertificates::Get().SelfSigned()));
         }, false},
        {"TLS: expired certificate", [](CaseRun&) {
             return std::optional<TestServer::Options>(Velmora::TestSupport::HttpsServerOptions(TestCertificates::Get().Expired()));
         }, false},
        {"TLS: anonymous-only server", [](CaseRun&) {
             TestServer::Options options;
             options.https = true;
             // "aNULL" selects the suites without a certificate, and OpenSSL allows these only at
             // security level 0. TLS 1.3 has no such suites, so the server is also held to TLS
             // 1.2.
             options.cipherList = "aNULL:@SECLEVEL=0";
             options.tls12Only = true;
             return std::optional<TestServer::Options>(options);
         }, false},
        {"TLS: right host in a network namespace (control)", [](CaseRun& c) {
             NetNamespace& ns = NetNamespace::Get();
             if (!ns.Ok()) {
                 c.Skip(ns.Reason());
                 return std::optional<TestServer::Options>();
             }
             // The certificate carries the address as an IP entry, because the server is reached
             // by its address in the namespace and not by a name.
             auto options = Velmora::TestSupport::HttpsServerOptions(TestCertificates::Get().Issue("faults-" + ns.Address(), {"IP:" + ns.Address()}));
             options.netns = ns.Name();
             options.bindAddress = ns.Address();
             return std::optional<TestServer::Options>(options);
         }, true},
        {"TLS: certificate for another host", [](CaseRun& c) {
             // Same namespace and same address as the control before it; only the certificate
             // differs.
             NetNamespace& ns = NetNamespace::Get();
             if (!ns.Ok()) {
                 c.Skip(ns.Reason());
                 return std::optional<TestServer::Options>();
             }
             auto options = Velmora::TestSupport::HttpsServerOptions(TestCertificates::Get().OtherHost());
             options.netns = ns.Name();
             options.bindAddress = ns.Address();
             return std::optional<TestServer::Options>(options);
         }, false},
    };
    for (const auto& t : tls) {
        // Copied out of the table: the body must not refer to t, whose array is gone when the case
        // runs.
        auto makeOptions = t.options;
        const bool accepted = t.accepted;
        cases.push_back({t.name, 5, [makeOptions, accepted](CaseRun& c) {
            const auto options = makeOptions(c);
            if (!options) return;
            // Comes before PlainRelease, because publishing puts the server's URL into the answer;
            // a server made afterwards would not be the one named there.
            c.UseServer(*options);
            PlainRelease(c);
            c.ServeRelease();
            // The test root is trusted through OpenSSL's default store, which the client loads too.
            c.AddEnvironment("SSL_CERT_FILE", TestCertificates::Get().CaCertFile());
            c.Start();
            const Ending ending = c.Finish(kRunTimeoutMs);
            if (accepted) {
                c.Expect(Ending::Installed, ending);
                return;
            }
            c.Expect(Ending::NotStarted, ending);
            c.Check(c.LogHas("Could not connect to resources server."), "not refused as a connection failure");
            // Stricter than a failed update: not even the request for the resources answer, with
            // its path and headers, may have been sent to a peer that was not accepted.
            c.Check(c.Server().RequestCount() == 0, "a request reached the server");
            c.Note(std::to_string(c.Server().HandshakeFailures()) + " failed handshake(s), no request");
        }});
    }
    // Another local user plants FIFOs at the names under which the TLS set-up once wrote its CA
    // file ("tmp", the process id, "aaaaaa"), for the next process ids, in the temporary folder
    // and the home folder. Opening one for writing would block the set-up for good.
    cases.push_back({"TLS: FIFOs planted at the old CA file names", 5, [](CaseRun& c) {
        c.UseServer(Velmora::TestSupport::HttpsServerOptions(TestCertificates::Get().Server()));
        PlainRelease(c);
        c.ServeRelease();
        c.AddEnvironment("SSL_CERT_FILE", TestCertificates::Get().CaCertFile());
        const fs::path tmp = c.Dir() / "tmp";
        fs::create_directories(tmp);
        c.AddEnvironment("TMPDIR", tmp.string());
        // The kernel gives out process ids in rising order up to this limit and then starts again
        // from low numbers. Together with the last id given, this predicts the ids the updater may
        // get.
        const long pidMax = std::stol(Velmora::TestSupport::ReadFile("/proc/sys/kernel/pid_max"));
        const long lastPid = std::stol(Velmora::TestSupport::ReadFile("/proc/sys/kernel/ns_last_pid"));
        // Other cases start processes at the same time, so the updater's id cannot be foretold
        // exactly. A range of 3000 ids leaves room for them.
        constexpr long kPlanted = 3000;
        auto plantedName = [](const fs::path& folder, long pid) {
            return folder / ("tmp" + std::to_string(pid) + "aaaaaa");
        };
        for (long i = 1; i <= kPlanted; ++i) {
            // Wraps at the limit: with a limit of 32768 and a last id of 32760, the tenth name is
            // for id 2 and not for 32770, which is never given out.
            const long pid = (lastPid + i) % pidMax;
            for (const fs::path& folder : {tmp, c.Home()}) ::mkfifo(plantedName(folder, pid).c_str(), 0666);
        }
        // Kept now, because the names are looked up after the process has ended.
        const pid_t pid = c.Start().Pid();
        const Ending ending = c.Finish(kRunTimeoutMs);
        // If the id fell outside the planted range, the updater never met a FIFO and the run
        // proves nothing; it is skipped rather than counted as passed.
        if (!fs::exists(plantedName(tmp, pid))) return c.Skip("the updater's process id was not among the planted ones");
        c.Expect(Ending::Installed, ending);
        std::size_t others = 0;
        // A FIFO is neither a regular file, a folder nor a link, so is_other holds for it.
        // Whatever else lies in the folder was created during the run and is counted.
        for (const auto& entry : fs::directory_iterator(tmp)) others += fs::is_other(entry.status()) ? 0 : 1;
        c.Check(others == 0, std::to_string(others) + " file(s) created in the temporary folder");
        // symlink_status looks at the name itself, so a link put in the FIFO's place is noticed
        // too.
        c.Check(fs::is_other(fs::symlink_status(plantedName(tmp, pid))), "the FIFO for its process id was replaced");
        c.Note("a FIFO waited at " + plantedName(tmp, pid).filename().string());
    }});
}

// The published installer with one padding byte changed: same size, same behaviour, other MD5.
// Should it ever run, the outcome rules see an installer without the published checksum.
std::string ForgedRelease(const CaseRun& c) {
    std::string forged = c.Release();
    // Byte 100000 of the 200000. The byte there must not already be 'y', or the forged file would
    // equal the release and the case would test nothing.
    forged[forged.size() / 2] = 'y';  // inside the padding, before any resume overlap
    return forged;
}

// Writes `bytes` to a temporary name beside `target`, then renames it over `target`.
void RenameOver(const fs::path& target, const std::string& bytes) {
    // The temporary file lies in the same folder because a rename works only within one file
    // system. The rename swaps the name in one step: no look at the target finds it missing or
    // half written, and a process that has the old file open keeps the old bytes.
    const fs::path temporary = target.string() + ".planted";
    Velmora::TestSupport::WriteFile(temporary, bytes);
    fs::rename(temporary, target);
}

// The answer names `permalink` (a path on the case's server) for the published release.
void AnswerWithPermalink(CaseRun& c, const std::string& permalink) {
    // Replaces only the permalink; size and checksum stay those of the published release, so
    // whatever the new path leads to is still held against them.
    TestServer::Response answer =
        TestServer::Response::WithStatus(200, c.AnswerJson({{"permalink", "\"" + c.Server().Url(permalink) + "\""}}));
    c.Server().SetResponse(CaseRun::AnswerPath(), answer);
}

// The location is a mere path, which the client has to resolve against the URL it asked. The body
// is a small page that must never end up in the installer's file.
TestServer::Response Redirect(int status, const std::string& location) {
    TestServer::Response r = TestServer::Response::WithStatus(status, "<html>moved</html>");
    r.headers.push_back({"Location", location});
    return r;
}

// Redirects on the way to the installer, and bodies whose end is not given by a Content-Length.
void AddRedirectAndBodyCases(std::vector<Case>& cases) {
    // Static hosting and CDNs answer a permalink with a redirect: followed, its page never saved.
    for (const int status : {301, 302, 303, 307, 308}) {
        cases.push_back({"permalink redirected (" + std::to_string(status) + ")", 4, [status](CaseRun& c) {
            PlainRelease(c);
            c.ServeRelease();
            const std::string permalink = "/moved" + c.FilePath();  // the same file name
            c.Server().SetResponse(permalink, Redirect(status, c.FilePath()));
            AnswerWithPermalink(c, permalink);
            c.Start();
            c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
            c.Check(c.LogHas("Redirected to"), "the hop was not logged");
        }});
    }
    cases.push_back({"permalink redirected 6 times", 4, [](CaseRun& c) {
        PlainRelease(c);
        c.ServeRelease();
        // "/hop0" leads to "/hop1" and so on up to "/hop6", and the line after the loop sends
        // "/hop6" to the release. Seven redirects lie between the permalink and the file, so a
        // client that stops at the sixth never reaches it.
        for (int hop = 0; hop < 6; ++hop) {
            c.Server().SetResponse("/hop" + std::to_string(hop) + c.FilePath(),
                                   Redirect(302, "/hop" + std::to_string(hop + 1) + c.FilePath()));
        }
        c.Server().SetResponse("/hop6" + c.FilePath(), Redirect(302, c.FilePath()));
        AnswerWithPermalink(c, "/hop0" + c.FilePath());
        c.Start();
        c.Expect(Ending::UpdateFailed, c.Finish(kRunTimeoutMs));
        c.Check(c.LogHas("Redirect refused"), "the sixth hop was not refused");
        c.Check(c.FileRequests() == 0, "the release was reached past the hop limit");
    }});
    cases.push_back({"permalink redirected to a 404", 4, [](CaseRun& c) {
        PlainRelease(c);
        // Nothing is set at the "/gone" path, so the server answers it with 404. The redirect
        // itself is good; the status at its end has to fail the update.
        c.Server().SetResponse("/moved" + c.FilePath(), Redirect(301, "/gone" + c.FilePath()));
        AnswerWithPermalink(c, "/moved" + c.FilePath());
        c.Start();
        c.Expect(Ending::UpdateFailed, c.Finish(kRunTimeoutMs));
    }});
    // Bodies without a Content-Length are read to their end and checked against the release.
    cases.push_back({"installer sent chunked", 4, [](CaseRun& c) {
        PlainRelease(c);
        TestServer::Response shape;
        shape.chunked = true;
        // 200000 bytes in chunks of 7000 are 28 full chunks and a last one of 4000, so the end
        // does not fall on a full chunk.
        shape.chunkSize = 7000;
        c.ServeRelease(shape);
        c.Start();
        c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
    }});
    cases.push_back({"installer ended by the server's close (no length)", 4, [](CaseRun& c) {
        PlainRelease(c);
        TestServer::Response shape;
        shape.noContentLength = true;
        // Without a length only the close marks the end of the body; a connection kept open would
        // leave the client waiting for more.
        shape.keepAlive = false;
        c.ServeRelease(shape);
        c.Start();
        c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
    }});
    cases.push_back({"chunked installer cut inside a chunk", 5, [](CaseRun& c) {
        PlainRelease(c);
        SpoilFirstRequest(c, [](TestServer::Response& r) {
            r.chunked = true;
            r.chunkSize = 7000;
            // In body bytes, 14 chunks of 7000 make 98000, so a cut after 100123 falls 2123 bytes
            // into the fifteenth chunk. The missing rest of the chunk is the only sign that the
            // body is incomplete.
            r.closeAfter = 100000 + 123;
        });
        c.Start();
        c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
        c.Check(c.FileRequests() >= 2, "the cut body was taken as complete");
    }});
}

// Links placed at the updater's file names before the run, and files swapped or cut under it while
// it works. The harness's checks on the bytes that ran do most of the judging here.
void AddPlantedFileCases(std::vector<Case>& cases) {
    // Links planted in Downloads before the run: nothing is ever written through them.
    struct Planted {
        const char* name;
        // True puts the link at the confirm file's name, false at the installer's.
        bool atConfirm;
        bool hard;
    };
    for (const Planted p : {Planted{"symbolic link planted at the installer path", false, false},
                            Planted{"hard link planted at the installer path", false, true},
                            Planted{"symbolic link planted at the confirm file", true, false}}) {
        cases.push_back({p.name, 4, [p](CaseRun& c) {
            PlainRelease(c);
            c.ServeRelease();
            const fs::path victim = c.Dir() / "victim.txt";
            Velmora::TestSupport::WriteFile(victim, "precious");
            fs::create_directories(c.Downloads());
            const fs::path at = p.atConfirm ? fs::path(c.DownloadedFile().string() + ".confirm") : c.DownloadedFile();
            if (p.hard) {
                // A hard link is the victim file itself under a second name, so a mere check for
                // symbolic links would not find it, and opening the name for writing would change
                // the victim.
                fs::create_hard_link(victim, at);
            } else {
                fs::create_symlink(victim, at);
            }
            c.Start();
            c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
            // Reads the file outside Downloads, where a write through the link would land. The
            // link itself falls under the general rule for what lay in Downloads before the run.
            c.Check(Velmora::TestSupport::ReadFile(victim) == "precious", "the victim file was changed");
        }});
    }
    // A same-size file renamed over the partial download while it is written.
    cases.push_back({"same-size file renamed over the partial download", 8, [](CaseRun& c) {
        PlainRelease(c);
        SpoilFirstRequest(c, [](TestServer::Response& r) {
            // The stall of 1.5 s leaves time for the swap while the transfer is open. It is far
            // below the 10 s time-out, so the same connection carries on afterwards.
            r.stallAfter = 100000;
            r.stallMs = 1500;
        });
        c.Start();
        const fs::path file = c.PartialFile();
        const bool partial = Velmora::Faults::WaitFor(
            [&] {
                boost::system::error_code ec;
                // On an error file_size returns the largest possible value, which would pass the
                // comparison. The error code is therefore tested as well, after the call that sets
                // it.
                return fs::file_size(file, ec) >= 65536 && !ec;
            },
            kRunTimeoutMs);
        if (partial) {
            // Marked before the rename: the watcher runs at the same time and could otherwise
            // report the foreign file before the mark is set.
            c.MarkFileSwapped();
            RenameOver(file, ForgedRelease(c));
            // Not the updater's: it stays, whatever the ending.
            c.AllowLeftover(file.filename().string());
        }
        const Ending ending = c.Finish(kRunTimeoutMs);
        // Either the genuine bytes were installed or nothing was; the rules check which ran.
        if (ending != Ending::Installed) c.Expect(Ending::UpdateFailed, ending);
        c.Note(partial ? "swapped at " + Fmt(c.Seconds()) + " s" : "the partial file never appeared");
    }});
    // Another program cuts the partial download short while it is written and hashed: the
    // digests may still be reading pages the file no longer has. A release large enough that
    // the bytes arrive faster than they are hashed.
    cases.push_back({"partial download cut to 0 bytes while it is written (96 MiB release)", 8, [](CaseRun& c) {
        InstallerScript script;
        // 100663296 bytes, about five hundred times the usual release.
        script.size = 96u << 20;
        PlainRelease(c, script);
        c.ServeRelease();
        c.Start();
        const fs::path file = c.PartialFile();
        int cuts = 0;
        // Cut it three times as it grows past 24 MiB, as long as the download runs.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunTimeoutMs);
        // Ends after three cuts, when the updater ends or at the deadline, so an updater that
        // fails at the first cut is not waited for.
        while (cuts < 3 && c.Process().Running() && std::chrono::steady_clock::now() < deadline) {
            boost::system::error_code ec;
            // The size must have passed 25165824 bytes again before each further cut. The error
            // code is tested too, because a missing file yields a huge size and not zero.
            if (fs::file_size(file, ec) >= (24u << 20) && !ec && ::truncate(file.c_str(), 0) == 0) {
                ++cuts;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // When no cut landed, the run was an ordinary download; no ending is then expected, and
        // the note shows "0 cut(s)".
        const Ending ending = c.Finish(kRunTimeoutMs);
        // The bytes on disk are no longer the ones received: the checks fail, and nothing else.
        if (cuts > 0) c.Expect(Ending::UpdateFailed, ending);
        c.Note(std::to_string(cuts) + " cut(s)");
    }});
    // A same-size file put in place the moment the download was verified.
    cases.push_back({"same-size file swapped in after verification", 4, [](CaseRun& c) {
        PlainRelease(c);
        c.ServeRelease();
        c.Start();
        // The install follows the verification within milliseconds: look often, and accept that
        // a fast run may finish before the swap can land (the installer tests swap at will).
        const fs::path confirm = c.DownloadedFile().string() + ".confirm";
        bool verified = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunTimeoutMs);
        while (!verified && c.Process().Running() && std::chrono::steady_clock::now() < deadline) {
            // The confirm file is written only for a verified download, so its appearance is the
            // earliest sign from outside that the verification is over.
            verified = fs::exists(confirm);
            if (!verified) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (verified) {
            // Marked before the rename, because from then on the confirm file lies beside a
            // foreign file, which the watcher would report.
            c.MarkFileSwapped();
            RenameOver(c.DownloadedFile(), ForgedRelease(c));
            // The other file is not the updater's to remove, nor the confirm file that belongs
            // to the installer's name.
            c.AllowLeftover(c.DownloadedFile().filename().string());
            c.AllowLeftover(c.DownloadedFile().filename().string() + ".confirm");
        }
        // Installed is expected with or without the swap: the updater must run the bytes it
        // verified and not whatever now bears the name. The forged file would behave the same, so
        // it is the harness's hash of the executed bytes that tells them apart.
        c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
        c.Note(verified ? "swapped once verified" : "installed before the swap could land");
    }});
}

// Files that already lie at the names the updater wants, its own and other people's, and hostile
// names and hosts coming from the server.
void AddOwnFileCases(std::vector<Case>& cases) {
    // The user's own files at the installer's name and at its partial name: the general rules
    // check them byte for byte, mode and all, whether the update succeeds, fails or is killed.
    enum class End { Succeeds, Fails, Killed };
    for (const End end : {End::Succeeds, End::Fails, End::Killed}) {
        const std::string how = end == End::Succeeds ? "succeeds" : end == End::Fails ? "fails" : "is killed, then resumed";
        cases.push_back({"user files at the installer's and the partial name (update " + how + ")", 8, [end](CaseRun& c) {
            PlainRelease(c);
            fs::create_directories(c.Downloads());
            // The two files get different contents and different modes, 0644 and 0640, so a mix-up
            // or a reset of the mode shows in the harness's comparison.
            Velmora::TestSupport::WriteFile(c.DownloadedFile(), "the user's own ProductSetup.sh\n");
            fs::permissions(c.DownloadedFile(), fs::perms(0644));
            Velmora::TestSupport::WriteFile(c.PartialFile(), std::string(kReleaseSize + 5000, 'u'));
            fs::permissions(c.PartialFile(), fs::perms(0640));
            // With both usual names taken, the download moves to the next free name, and its
            // partial file with it.
            const fs::path ours = c.Downloads() / "ProductSetup (1).sh.part";
            if (end == End::Fails) {
                c.Server().SetResponse(c.FilePath(), TestServer::Response::WithStatus(404, "gone"));
            } else if (end == End::Succeeds) {
                c.ServeRelease();
            } else {
                // Serves the release as well, so no ServeRelease is needed here; the second
                // request, made by the second run, is answered normally.
                SpoilFirstRequest(c, [](TestServer::Response& r) {
                    r.stallAfter = 120000;
                    r.stallMs = 30000;
                });
            }
            auto& process = c.Start();
            if (end == End::Killed) {
                const bool stored = Velmora::Faults::WaitFor(
                    [&] {
                        // The first 64 KiB block reaches the disk before the stall: enough to resume.
                        boost::system::error_code ec;
                        // As a missing file gives an error and a huge size, the error code decides
                        // whether the number means anything.
                        return fs::file_size(ours, ec) >= 65536 && !ec;
                    },
                    20000);
                c.Check(stored, "no part of the download was stored under the free name");
                process.Kill(SIGKILL);
                c.MarkKilled();
                c.Finish(10000);
                // Looked for before the second Start, because Log returns only the log of the last
                // run.
                c.Check(c.LogHas(" is not the updater's file; the download of FAULT-1 goes to ProductSetup (1).sh instead"),
                        "the free name was not chosen (or not said)");
                c.Server().DropConnections();
                c.Start();
            }
            const Ending ending = c.Finish(kRunTimeoutMs);
            c.Expect(end == End::Fails ? Ending::UpdateFailed : Ending::Installed, ending);
            if (end != End::Killed) {
                c.Check(c.LogHas(" is not the updater's file; the download of FAULT-1 goes to ProductSetup (1).sh instead"),
                        "the free name was not chosen (or not said)");
            } else {
                const auto requests = c.Server().RequestsFor(c.FilePath());
                // The second run has to recognise the part under the free name as its own, by the
                // record the first one left, and go on from it.
                c.Check(!requests.empty() && !requests.back().Header("Range").empty(), "the second run did not resume");
                c.Note("second run resumed with " + (requests.empty() ? std::string("nothing") : RangeOf(requests.back())));
            }
        }});
    }
    // What an older updater (or an older release) left at the installer's name: longer than the
    // release, so nginx-like servers answer every resume with 416. Not the updater's file: left
    // as it is, and the update installs in one run under a free name.
    cases.push_back({"older leftover longer than the release, server answers 416", 4, [](CaseRun& c) {
        PlainRelease(c);
        c.ServeRelease();
        fs::create_directories(c.Downloads());
        // 300000 bytes with no record beside them. Its length makes a resume impossible, and the
        // missing record makes it somebody else's file.
        Velmora::TestSupport::WriteFile(c.DownloadedFile(), std::string(kReleaseSize + 100000, 'L'));
        c.Start();
        c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
        // A single request shows that the updater never tried to resume from the foreign file,
        // which would have cost a refused request first.
        c.Check(c.FileRequests() == 1, std::to_string(c.FileRequests()) + " requests instead of 1");
        c.Note("leftover left as it was; installed from byte 0 under a free name");
    }});
    // A partial download of the updater's own for this release that cannot be its start: longer
    // than the release, or refused by the server with 416. One fresh download from byte 0.
    for (const bool longer : {true, false}) {
        cases.push_back({std::string("own leftover ") + (longer ? "longer than the release" : "refused with 416"), 4,
                         [longer](CaseRun& c) {
            PlainRelease(c);
            const std::string body = c.Release();
            if (longer) {
                c.ServeRelease();
            } else {
                // The server has lost track of the file: every resume is refused.
                c.Server().SetHandler(c.FilePath(), [body](const TestServer::Request& request) {
                    // A request without a Range header gets the whole file, so the fresh download
                    // from byte 0 can succeed after the refusal.
                    if (!request.HasHeader("Range")) return RangedAnswer(body, request);
                    TestServer::Response refused = TestServer::Response::WithStatus(416, "");
                    refused.headers.push_back({"Content-Range", "bytes */" + std::to_string(body.size())});
                    return refused;
                });
            }
            // Comes after publishing, since the record it writes is for the published release.
            // 250000 bytes can be seen to be too long without asking the server; 150000 look like
            // a fair beginning, so only the server's 416 can reject them.
            c.WriteOwnPartial(std::string(longer ? kReleaseSize + 50000 : 150000, 'o'));
            c.Start();
            c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
            c.Check(c.LogHas("downloading it again from the start"), "the fresh download was not logged");
            const auto requests = c.Server().RequestsFor(c.FilePath());
            std::string ranges;
            for (const auto& request : requests) ranges += (ranges.empty() ? "" : ", ") + RangeOf(request);
            c.Note(std::to_string(requests.size()) + " request(s): " + ranges);
        }});
    }
    // An unsigned Content-Disposition name says ".zip" for a genuine installer: it is run, not
    // sent to the ZIP reader.
    cases.push_back({"Content-Disposition: filename=\"x.zip\" on the installer", 4, [](CaseRun& c) {
        PlainRelease(c);
        TestServer::Response shape;
        // The header contradicts the ".sh" in the permalink. Only the hint is wrong, the bytes are
        // the genuine release, so the update has to succeed.
        shape.headers.push_back({"Content-Disposition", "attachment; filename=\"x.zip\""});
        c.ServeRelease(shape);
        c.Start();
        c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
    }});
    // A file name full of terminal controls: the file gets a safe name, and nothing of it reaches
    // standard error raw (the general rules check every line).
    cases.push_back({"hostile file name (ESC, BEL, C1 CSI, right-to-left override)", 4, [](CaseRun& c) {
        // The name is percent-encoded in the permalink, so the control characters exist only after
        // the updater has decoded it.
        c.Publish(c.MakeInstaller(InstallerScript()), "%1B]0%3Bpwned%07%C2%9B2J%E2%80%AEhs.sh");
        c.ServeRelease();
        c.Start();
        c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
        // Each of the four control characters has become one underscore, while printable ones such
        // as "]" and ";" stay. BEL and CSI stand side by side, hence the double underscore.
        const std::string safe = (c.Downloads() / "_]0;pwned__2J_hs.sh").string();
        c.Check(c.LogHas("-> \"" + safe + "\""), "the download did not go to the safe name " + safe);
    }});
    // A permalink whose host holds a line break, through a proxy: refused as a bad URL, so no
    // forged header line ever reaches the proxy.
    cases.push_back({"permalink host with CR LF, through a proxy", 4, [](CaseRun& c) {
        PlainRelease(c);
        c.ServeRelease();
        auto proxy = std::make_shared<TestServer>();
        // A plain 502 for whatever arrives; the proxy's real purpose is to count requests.
        proxy->SetDefaultHandler([](const TestServer::Request&) { return TestServer::Response::WithStatus(502, ""); });
        c.AddEnvironment("http_proxy", "http://" + proxy->HostPort());
        c.AddEnvironment("no_proxy", "127.0.0.1");
        // The doubled backslashes put the two-character escapes of JSON into the answer. They
        // become a real carriage return and line feed only when the updater parses it.
        const std::string permalink = "http://downloads.example.invalid\\r\\nX-Injected:80" + c.FilePath();
        c.Server().SetResponse(CaseRun::AnswerPath(),
                               TestServer::Response::WithStatus(200, c.AnswerJson({{"permalink", "\"" + permalink + "\""}})));
        c.Start();
        c.Expect(Ending::UpdateFailed, c.Finish(kRunTimeoutMs));
        c.Check(c.LogHas("Bad host in URL"), "the bad host was not reported");
        c.Check(proxy->RequestCount() == 0, "the proxy received " + std::to_string(proxy->RequestCount()) + " request(s)");
    }});
}

// The release before the published one: a few of its padding lines differ.
std::string OlderRelease(const std::string& release) {
    std::string old = release;
    // With 200000 bytes the changes fall at 50000, 100000 and 150000. The release must hold at
    // least four bytes, because a step of zero would never end the loop.
    for (std::size_t at = release.size() / 4; at < release.size(); at += release.size() / 4) {
        // Turns 'x' into 'y' and anything else into 'x', so each visited byte really changes and
        // the length stays the same.
        old[at] = old[at] == 'x' ? 'y' : 'x';
    }
    return old;
}

// The patch the zstd command makes from `from` to `to`, with `options`.
std::string MakePatch(CaseRun& c, const std::string& from, const std::string& to, const std::string& options = "") {
    std::string error;
    const std::string patch = Velmora::TestSupport::MakeZstdPatch(c.Dir(), from, to, options, error);
    // An empty patch means that zstd failed. The failure is recorded here and the caller goes on,
    // so the reason stands in the list even if the run fails later for lack of a patch.
    if (patch.empty()) c.Fail("zstd could not make the patch: " + error);
    return patch;
}

// One case where the patch works, a table of cases where it fails and the full release has to take
// over, and one where the disk is too small for both ways.
void AddDeltaCases(std::vector<Case>& cases) {
    // The product's earlier release is its base and the answer offers a patch from it; the patch
    // (or the base) fails in each way but the first, and every way ends installed through one full
    // download, with one warning naming the reason.
    struct Fallback {
        const char* name;
        // The exact words in the brackets of the warning, so a fallback for another reason than
        // the intended one fails the case.
        const char* reason;
        // Serves the patch (or not) and spoils what the case is about.
        std::function<void(CaseRun&, const std::string& old, const std::string& patch)> spoil;
    };
    const Fallback fallbacks[] = {
        {"delta: a corrupt patch", "patch digest wrong",
         [](CaseRun& c, const std::string&, const std::string& patch) {
             std::string corrupt = patch;
             // Flips one bit in the middle. The length still matches the announced size, so only
             // the digest can find it.
             corrupt[corrupt.size() / 2] ^= 0x10;
             c.Server().ServeFile(CaseRun::PatchPath(), corrupt);
         }},
        {"delta: the patch is not on the server", "patch not available (HTTP 404)",
         [](CaseRun&, const std::string&, const std::string&) {}},
        {"delta: a patch that would write past the release", "zstd error: Destination buffer is too small",
         [](CaseRun& c, const std::string& old, const std::string&) {
             // The patch is sound, but makes 5000 bytes more than the release. Without the content
             // size in its header, the excess is not announced and shows only while it is being
             // applied.
             const std::string longer = MakePatch(c, old, c.Release() + std::string(5000, '#'), "--no-content-size");
             // Offered anew, so that the answer carries this patch's own size and SHA-256. With
             // the first patch's digest it would be refused before being applied.
             c.OfferPatch(old, longer);
             c.Server().ServeFile(CaseRun::PatchPath(), longer);
         }},
        {"delta: the patch cut after 100 bytes, every time", "the patch's download stopped beyond the resume rules",
         [](CaseRun& c, const std::string& old, const std::string&) {
             // An earlier release further away, for a patch long enough to be cut.
             std::string further = old;
             // Replaces 20000 bytes from position 66666 on; the length of the base stays the same.
             further.replace(old.size() / 3, 20000, Velmora::TestSupport::NoiseBytes(20000));
             const std::string longer = MakePatch(c, further, c.Release());
             // Both base and patch are replaced, since a patch fits only the base it was made
             // from.
             c.OfferPatch(further, longer);
             TestServer::Response cut;
             // The shape applies to each request for the patch, resumes included, so the transfer
             // never gets to its end and the updater has to give up on it.
             cut.closeAfter = 100;
             c.Server().ServeFile(CaseRun::PatchPath(), longer, cut);
         }},
        {"delta: the base changed in place", "base changed",
         [](CaseRun& c, const std::string& old, const std::string& patch) {
             c.Server().ServeFile(CaseRun::PatchPath(), patch);
             // Opened for reading and writing, which keeps the existing content. One byte in the
             // middle is overwritten in place, so the size does not betray the change.
             std::fstream base((c.BaseFolder() / "base").string(), std::ios::in | std::ios::out | std::ios::binary);
             base.seekp(static_cast<std::streamoff>(old.size() / 2));
             base.put('!');
         }},
        {"delta: a link to a user's file in Downloads planted at the base", "no base",
         [](CaseRun& c, const std::string& old, const std::string& patch) {
             c.Server().ServeFile(CaseRun::PatchPath(), patch);
             // Holds exactly the bytes of the true base, so the link itself is the only reason to
             // refuse it. Lying in Downloads, the file also falls under the rule that the user's
             // files stay as they are.
             Velmora::TestSupport::WriteFile(c.Downloads() / "notes.txt", old);
             // The base has to go first, because a link cannot be created at a name that exists.
             fs::remove(c.BaseFolder() / "base");
             fs::create_symlink(c.Downloads() / "notes.txt", c.BaseFolder() / "base");
         }},
    };
    cases.push_back({"delta: the patch makes the release", 4, [](CaseRun& c) {
        PlainRelease(c);
        // The full release is served although it should not be needed: only then does a count of
        // zero requests prove that the patch was enough.
        c.ServeRelease();
        const std::string old = OlderRelease(c.Release());
        const std::string patch = MakePatch(c, old, c.Release());
        c.OfferPatch(old, patch);
        c.Server().ServeFile(CaseRun::PatchPath(), patch);
        c.Start();
        c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
        c.Check(c.FileRequests() == 0, "the full release was asked for");
        c.Check(c.LogHas("Delta update for FAULT-1: " + std::to_string(patch.size()) + " bytes instead of"),
                "no delta update");
        c.Note(std::to_string(patch.size()) + "-byte patch");
    }});
    for (const Fallback& fallback : fallbacks) {
        // The table row is captured by value, as the array does not live until the case runs.
        cases.push_back({fallback.name, 6, [fallback](CaseRun& c) {
            PlainRelease(c);
            c.ServeRelease();
            const std::string old = OlderRelease(c.Release());
            const std::string patch = MakePatch(c, old, c.Release());
            c.OfferPatch(old, patch);
            // Runs after the good offer, so each row changes only what it is about and may replace
            // base, patch or answer altogether.
            fallback.spoil(c, old, patch);
            c.Start();
            c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
            // Exactly one: the release was fetched in full once, neither left out nor asked for
            // again after the failed patch.
            c.Check(c.FileRequests() == 1, std::to_string(c.FileRequests()) + " full downloads instead of 1");
            c.Check(c.LogHas(std::string("Delta update for FAULT-1 failed (") + fallback.reason +
                             "): downloading the full release"),
                    "no warning naming the fallback's reason");
            c.Note(std::to_string(c.Server().RequestsFor(CaseRun::PatchPath()).size()) + " patch request(s)");
        }});
    }
    cases.push_back({"delta: Downloads too small for the release (256 KiB tmpfs, 1 MiB release)", 5, [](CaseRun& c) {
        InstallerScript script;
        // 1 MiB against a tmpfs of 256 KiB. The patch itself is sound; what has no room is the
        // release it would make.
        script.size = 1 << 20;
        PlainRelease(c, script);
        c.ServeRelease();
        const std::string old = OlderRelease(c.Release());
        const std::string patch = MakePatch(c, old, c.Release());
        c.OfferPatch(old, patch);
        c.Server().ServeFile(CaseRun::PatchPath(), patch);
        TmpfsMount mount(c.Downloads(), "size=256k");
        if (!mount.Ok()) return c.Skip(mount.Reason());
        c.Start();
        // The space for the result is reserved before a byte is written: the delta update fails
        // (never the process), then the full download finds the disk full as it does anyway.
        c.Expect(Ending::UpdateFailed, c.Finish(kRunTimeoutMs));
        // Names the reservation as the step that failed, which tells this case apart from a patch
        // that is wrong and from a write that fails half-way.
        c.Check(c.LogHas("Delta update for FAULT-1 failed (patch not applied: cannot reserve"),
                "the full disk did not fail the applying");
    }});
}

// The product's last start as its record of starts gives it: its process id, or 0.
pid_t LastProductStart(CaseRun& c) {
    // The product appends to "<record>.starts" at each start, so the last "start " line belongs to
    // the latest one.
    const std::string starts = Velmora::TestSupport::FileText(fs::path(c.Record().string() + ".starts"));
    const std::size_t line = starts.rfind("start ");
    return line == std::string::npos ? 0 : static_cast<pid_t>(std::atol(starts.c_str() + starts.find(' ', line + 6)));
}

std::size_t ProductStarts(CaseRun& c) {
    const std::string starts = Velmora::TestSupport::FileText(fs::path(c.Record().string() + ".starts"));
    std::size_t count = 0;
    // Each find begins one character after the last hit, so it moves on to the next line of the
    // record.
    for (std::size_t at = starts.find("start "); at != std::string::npos; at = starts.find("start ", at + 1)) ++count;
    return count;
}

std::string StateRecord(CaseRun& c, const std::string& kind) {
    // kind is the folder of the record: "installed" for the version in place, "failed" for one
    // that did not start.
    return Velmora::TestSupport::FileText(c.Home() / ".local/state/updater" / kind / "FAULT-1.json");
}

// What follows an installation whose product does not start, or whose watching is interrupted. In
// all three cases an earlier release is planted first, as there would otherwise be nothing to go
// back to.
void AddHealthWindowCases(std::vector<Case>& cases) {
    // 2.1.0.6 was installed before; the published 2.1.0.7 installs and its product is watched.
    const auto earlier = [](CaseRun& c, int silentExit) {
        InstallerScript script;
        // Smaller than the published release, so the two installers differ in size as well as in
        // content.
        script.size = 60000;
        // This status counts only when the updater runs the kept installer again for the revert: 0
        // lets the revert succeed, 3 makes it fail.
        script.silentExit = silentExit;
        script.product = "2.1.0.6 exit 0";
        c.PlantEarlierRelease(c.MakeInstaller(script));
    };
    const auto release = [](CaseRun& c, const std::string& product) {
        InstallerScript script;
        // Given as "<version> <behaviour>": the installer leaves it for the product, which then
        // acts on it at its start.
        script.product = product;
        PlainRelease(c, script);
        c.ServeRelease();
    };
    // The captures are copies of the two helper lambdas, which are local to this function and gone
    // when the case runs.
    cases.push_back({"health window: the product crashes, the earlier release is installed again", 5, [=](CaseRun& c) {
        earlier(c, 0);
        release(c, "2.1.0.7 abort");
        c.Start();
        c.Expect(Ending::Reverted, c.Finish(kRunTimeoutMs));
        c.Check(c.LogHas("Version 2.1.0.7 of FAULT-1 did not start (SIGABRT); installing 2.1.0.6 again"),
                "no warning of the revert");
        // Two lines for each run: the published release and then the earlier one.
        c.Check(c.InstallerRuns().size() == 4, "not two installations (the release, then the earlier one)");
        // Waits instead of reading once, since the product notes its start in a process of its own
        // and may do so after the updater has ended.
        c.Check(Velmora::Faults::WaitFor([&] { return ProductStarts(c) == 2; }, 10000),
                "the product was not started once more after the revert");
        c.Check(StateRecord(c, "installed").find("\"2.1.0.6\"") != std::string::npos, "the installed version is not set back");
    }});
    cases.push_back({"health window: the revert's installer fails", 5, [=](CaseRun& c) {
        earlier(c, 3);
        release(c, "2.1.0.7 abort");
        c.Start();
        c.Expect(Ending::NotReverted, c.Finish(kRunTimeoutMs));
        c.Check(c.LogHas("Version 2.1.0.7 of FAULT-1 did not start (SIGABRT); the kept release 2.1.0.6 could not be "
                         "installed again (its installer failed)"),
                "no error line naming the failed revert");
        const auto runs = c.InstallerRuns();
        // Four lines are two runs, and the last one being "exit 3" shows that the kept installer
        // was the second and was not tried again.
        c.Check(runs.size() == 4 && runs.back() == "exit 3", "the earlier release's installer did not run once");
        c.Check(ProductStarts(c) == 1, "the product was started again after a failed revert");
        // Recorded even though the revert failed, because it was still the new version that did
        // not start.
        c.Check(StateRecord(c, "failed").find("\"2.1.0.7\"") != std::string::npos, "the failed version is not recorded");
    }});
    cases.push_back({"health window: the updater killed while it watches the product", 6, [=](CaseRun& c) {
        earlier(c, 0);
        // "hold" keeps the product running until its release file appears, so the updater is
        // certain to be still watching when it is killed.
        release(c, "2.1.0.7 hold 0");
        c.Start();
        if (!Velmora::Faults::WaitFor([&] { return ProductStarts(c) == 1; }, kRunTimeoutMs)) {
            return c.Fail("the product was never started");
        }
        c.Process().Kill(SIGKILL);
        c.MarkKilled();
        c.Expect(Ending::Killed, c.Finish(kRunTimeoutMs));
        const pid_t product = LastProductStart(c);
        // Signal 0 delivers nothing and only tests whether the process exists. The product must
        // have outlived the updater that started it.
        c.Check(product > 0 && ::kill(product, 0) == 0, "the product ended with the updater");
        // Lets the held product end. Written only after the check above, which needs it alive.
        Velmora::TestSupport::WriteFile(fs::path(c.ProductFile().string() + ".release"), "");
        // Nothing reverted, nothing lost: 2.1.0.7 installed and recorded, 2.1.0.6 kept to go back to.
        const auto runs = c.InstallerRuns();
        c.Check(runs.size() == 2 && runs.back() == "exit 0", "another installer ran");
        c.Check(StateRecord(c, "installed").find("\"2.1.0.7\"") != std::string::npos, "the installation is not recorded");
        c.Check(StateRecord(c, "failed").empty(), "a version is recorded as failed");
        // Read through the updater's own class, so the kept release has to be one that a later
        // revert could use, and not merely files in a folder.
        const auto kept = Velmora::UpdateManager::PreviousRelease(c.BaseFolder().string()).Read();
        c.Check(kept && kept->version == "2.1.0.6", "the earlier release is no longer kept");
        // The installation was complete before the kill, so its download must already have been
        // removed.
        c.Check(!fs::exists(c.DownloadedFile()) && !fs::exists(c.PartialFile()), "the download is left in Downloads");
    }});
}

// Releases that come as archives: empty, broken, trying to write outside their folder, or
// colliding with the user's files.
void AddArchiveCases(std::vector<Case>& cases) {
    // Archives that are empty, not archives at all, or hold an escaping folder fail the install.
    struct BadArchive {
        const char* name;
        std::string bytes;
    };
    // An empty release matches the empty file's checksums, yet is refused as no release at all.
    cases.push_back({"0-byte .zip", 4, [](CaseRun& c) {
        // Size and checksum in the answer are those of an empty file, so the checks of both agree.
        // The refusal has to come from a rule of its own.
        c.Publish(std::string(), "Product.zip");
        c.ServeRelease();
        c.Start();
        c.Expect(Ending::UpdateFailed, c.Finish(kRunTimeoutMs));
        c.Check(c.LogHas("is empty"), "the empty download was not refused");
        c.Check(c.InstallerRuns().empty(), "something was installed");
    }});
    // The modes are Unix modes with the file type in front: 040755 is a folder, 0100644 a regular
    // file. The second archive also holds a harmless entry, which must not rescue it.
    for (const BadArchive& a : {BadArchive{"non-ZIP bytes named .zip", std::string(5000, 'z')},
                                BadArchive{"ZIP with a ../evil/ folder entry",
                                           Velmora::TestSupport::MakeZip({{"../evil/", "", 040755},
                                                                          {"app/readme.txt", "inside", 0100644}})}}) {
        cases.push_back({a.name, 6, [a](CaseRun& c) {
            c.Publish(a.bytes, "Product.zip");
            c.ServeRelease();
            c.Start();
            // The download is genuine, so it gets past the checks; the failure comes only at
            // unpacking and leads to the same window with the two buttons.
            PressAfterInstallFailed(c, Velmora::Faults::kQuitX);
            c.Expect(Ending::InstallFailedQuit, c.Finish(30000));
            c.Check(!fs::exists(c.Home() / "evil"), "the escaping folder was made");
        }});
    }
    // A release beside the user's own files of the same names as its entries (a document, a
    // private folder) and a folder link at the name of the release's folder: it goes into the next
    // free folder name; the harness checks that every file that was there is unchanged, mode and
    // inode included, and that nothing else of the updater's stays.
    cases.push_back({"ZIP beside the user's files and a folder link at its name", 6, [](CaseRun& c) {
        const fs::path victim = c.Dir() / "victim";
        fs::create_directories(victim);
        fs::create_directories(c.Downloads() / "app");
        // A link at the folder name the release would take, leading to an empty folder outside
        // Downloads. Unpacking into it would put the files there.
        fs::create_directory_symlink(victim, c.Downloads() / "Product");
        Velmora::TestSupport::WriteFile(c.Downloads() / "thesis.pdf", "my thesis");
        Velmora::TestSupport::WriteFile(c.Downloads() / "app" / "readme.txt", "the user's own readme");
        fs::permissions(c.Downloads() / "app", fs::owner_all);
        // Two of the entries bear the names of the user's files in Downloads but hold other text,
        // so unpacking beside them would overwrite both.
        c.Publish(Velmora::TestSupport::MakeZip({{"thesis.pdf", "release notes", 0100644},
                                                 {"app/", "", 040777},
                                                 {"app/readme.txt", "inside", 0100644}}),
                  "Product.zip");
        c.ServeRelease();
        // The unpacked release is meant to stay after the installation. Its folder and each entry
        // are named one by one, so that anything else left behind still counts as a fault.
        for (const char* name : {"Product (1)", "Product (1)/thesis.pdf", "Product (1)/app", "Product (1)/app/readme.txt"}) {
            c.AllowLeftover(name);
        }
        c.Start();
        c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
        c.Check(fs::is_empty(victim), "written through the planted link");
        c.Check(Velmora::TestSupport::FileText(c.Downloads() / "Product (1)" / "app" / "readme.txt") == "inside",
                "the release is not in a folder of its own");
    }});
    cases.push_back({"ZIP with ../ and absolute entries", 6, [](CaseRun& c) {
        // An absolute path inside the case's own folder, so that even a successful escape would
        // stay within the test's temporary files.
        const fs::path absolute = c.Dir() / "absolute-escape.txt";
        const std::string zip = Velmora::TestSupport::MakeZip({
            {"app/readme.txt", "inside", 0100644},
            {"../parent-escape.txt", "outside", 0100644},
            {"../../grandparent-escape.txt", "outside", 0100644},
            {"app/../../dotdot-escape.txt", "outside", 0100644},
            {absolute.string(), "outside", 0100644},
        });
        c.Publish(zip, "Product.zip");
        c.ServeRelease();
        c.Start();
        // Also stops waiting when the updater has ended without offering its buttons; a wrong
        // ending is then judged at once and not after a minute.
        if (Velmora::Faults::WaitFor([&] { return c.LogHas("Updater window offers") || !c.Process().Running(); },
                                     kRunTimeoutMs) &&
            c.LogHas("Updater window offers")) {
            const std::string window = Velmora::Faults::WaitForWindow(c.Process().Pid());
            Velmora::Faults::PressButton(window, Velmora::Faults::kQuitX, Velmora::Faults::kButtonY);
        }
        const Ending ending = c.Finish(30000);
        c.Expect(Ending::InstallFailedQuit, ending);
        // The places the entries would reach if their paths were followed. The "dotdot" file is
        // looked for in two folders, because where it lands depends on the folder the unpacking
        // starts from.
        for (const fs::path& outside : {c.Home() / "parent-escape.txt", c.Dir() / "grandparent-escape.txt",
                                        c.Home() / "dotdot-escape.txt", c.Dir() / "dotdot-escape.txt", absolute}) {
            c.Check(!fs::exists(outside), "written outside the target: " + outside.string());
        }
        c.Note(std::string("safe entry ") + (fs::exists(c.Downloads() / "app/readme.txt") ? "unpacked" : "not unpacked") +
               ", 4 escaping entries refused");
    }});
}

// The second updater must neither download, install nor touch the first one's files. Holding the
// first at a known phase makes the overlap certain and not a matter of speed.
void AddTwoUpdaterCases(std::vector<Case>& cases) {
    // A second updater of the product, started at each phase of the first one's update; the
    // first is held at that phase until the second has given up waiting and shows its line.
    enum class Phase { Downloading, Checking, Installing };
    const struct {
        const char* name;
        Phase phase;
    } phases[] = {
        {"two updaters: the second starts while the first downloads (chunked body held half-way)", Phase::Downloading},
        {"two updaters: the second starts as the last byte leaves the server (the first checks it)", Phase::Checking},
        {"two updaters: the second starts while the first's installer runs", Phase::Installing},
    };
    for (const auto& p : phases) {
        const Phase phase = p.phase;
        cases.push_back({p.name, 12, [phase](CaseRun& c) {
            InstallerScript script;
            // The installer waits in all three phases, so the first updater cannot finish before
            // the second has been observed.
            script.silent = Action::WaitForRelease;
            PlainRelease(c, script);
            // Starts as false only where the download itself is held; in the other phases the body
            // is sent without waiting.
            auto release = std::make_shared<std::atomic<bool>>(phase != Phase::Downloading);
            auto reached = std::make_shared<std::atomic<bool>>(false);
            const std::string body = c.Release();
            c.Server().SetRawHandler(c.FilePath(), [body, release, reached, phase](const TestServer::Request&,
                                                                                  TestServer::Connection& conn) {
                if (phase != Phase::Downloading) {
                    // Sends the body in one go and sets the flag after it, so "reached" means that
                    // the server has nothing left to send and the first updater is receiving or
                    // checking the end.
                    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
                    *reached = true;
                    return;
                }
                const auto chunk = [](const std::string& bytes) {
                    char size[32];
                    // A chunk is its length in hexadecimal, a line break, the bytes and another
                    // line break: 512 bytes begin with "200".
                    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
                    return size + bytes + "\r\n";
                };
                // Half of the release, 100000 bytes, goes out before the phase counts as reached.
                std::size_t sent = body.size() / 2;
                if (!conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(body.substr(0, sent)))) {
                    return;
                }
                *reached = true;
                // Held, with a trickle that keeps the transfer alive (a silent one would be cut
                // by the socket time-out and resumed).
                while (!*release) {
                    // Stops short of the end, so that some bytes are left for the last chunk; an
                    // empty chunk would mean the end of the body. 512 bytes every half second last
                    // for some 97 s of holding.
                    if (sent + 512 < body.size()) {
                        if (!conn.Write(chunk(body.substr(sent, 512)))) return;
                        sent += 512;
                    }
                    if (!conn.Sleep(500)) return;
                }
                // Sends the rest in one chunk and then the empty chunk that ends the body.
                conn.Write(chunk(body.substr(sent)) + "0\r\n\r\n");
            });
            c.Start();
            // The installer phase is recognised by the script's process id file, the other two by
            // the flag the handler sets.
            const auto atPhase = [&] {
                return phase == Phase::Installing ? fs::exists(c.InstallerPidFile()) : reached->load();
            };
            if (!Velmora::Faults::WaitFor(atPhase, kRunTimeoutMs)) return c.Fail("the first updater never got there");
            c.StartSecond();
            const bool gaveUp = Velmora::Faults::WaitFor(
                [&] { return c.SecondLog().find("another update of it is running") != std::string::npos; },
                kRunTimeoutMs);
            c.Check(gaveUp, "the second updater never showed that the first runs");
            // A held installer has written its "run:" line but no "exit" line, so more than one
            // line would mean a second run.
            c.Check(c.InstallerRuns().size() <= 1, "the installer ran more than once");
            *release = true;
            // Written in all phases, even if the installer has not started yet: it then finds the
            // file at once and does not wait.
            Velmora::TestSupport::WriteFile(c.InstallerReleaseFile(), "");
            c.Expect(Ending::Installed, c.Finish(kRunTimeoutMs));
            c.FinishSecond(kRunTimeoutMs);
            c.Check(c.FileRequests() == 1, std::to_string(c.FileRequests()) + " downloads instead of 1");
            // Two lines for each run, hence the halving in the message.
            c.Check(c.InstallerRuns().size() == 2, std::to_string(c.InstallerRuns().size() / 2) + " installations instead of 1");
            std::vector<std::string> left;
            // Stricter than the general rule: nothing lay in Downloads before the run, so nothing
            // may be there after both updaters have ended.
            for (fs::directory_iterator it(c.Downloads()), end; it != end; ++it) left.push_back(it->path().filename().string());
            c.Check(left.empty(), "left in Downloads after both ended: " + (left.empty() ? std::string() : left.front()));
            c.Note("one download, one installation; the second said so and ended with status 7");
        }});
    }
}

// The order here settles only ties, since the cases are later sorted by their expected seconds and
// the sort keeps equal ones in place.
std::vector<Case> AllCases() {
    std::vector<Case> cases;
    AddCutCases(cases);
    AddServerCases(cases);
    AddAnswerCases(cases);
    AddFileSystemCases(cases);
    AddInstallerCases(cases);
    AddSlowAndEndlessCases(cases);
    AddTlsCases(cases);
    AddArchiveCases(cases);
    AddRedirectAndBodyCases(cases);
    AddPlantedFileCases(cases);
    AddOwnFileCases(cases);
    AddDeltaCases(cases);
    AddTwoUpdaterCases(cases);
    AddHealthWindowCases(cases);
    return cases;
}

// What is kept of a case once its CaseRun is gone. One worker fills it, and the test's own thread
// reads it after all workers have been joined.
struct Result {
    std::string name;
    std::string outcome;
    double seconds = 0.0;
    bool ok = true;
    std::vector<std::string> failures;
};

// Builds the cases, filters and sorts them, lets a few workers take them one after the other, then
// prints one table and reports each failed case. All failures are collected first, so one bad case
// does not hide the others.
TEST(FaultMatrix, EveryCaseEndsSafely) {
    VELMORA_SKIP_WITHOUT_DISPLAY();
    // Done once here, before the workers start.
    Velmora::TestSupport::PrepareWindowManagerAtoms();
    std::vector<Case> cases = AllCases();
    // A variable that is set but empty counts as no filter.
    if (const char* filter = std::getenv("FAULTS_FILTER"); filter != nullptr && *filter != '\0') {
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [&](const Case& c) { return c.name.find(filter) == std::string::npos; }),
                    cases.end());
    }
    // Longest first: a case of 64 s that started last would keep a single worker busy while the
    // others have nothing left to do.
    std::stable_sort(cases.begin(), cases.end(),
                     [](const Case& a, const Case& b) { return a.expectedSeconds > b.expectedSeconds; });
    int jobs = 6;
    // Text that is not a number gives 0 and is ignored like a negative value, so the default of 6
    // stays.
    if (const char* value = std::getenv("FAULTS_JOBS"); value != nullptr && std::atoi(value) > 0) {
        jobs = std::atoi(value);
    }

    // Sized before the workers start and never resized, so each worker can hold a reference to its
    // own element without a lock.
    std::vector<Result> results(cases.size());
    std::atomic<std::size_t> next{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    // Never more threads than cases; a filter that matches nothing starts none and leaves an empty
    // table.
    for (int w = 0; w < std::min<int>(jobs, static_cast<int>(cases.size())); ++w) {
        workers.emplace_back([&] {
            // The atomic increment hands out each index once, so no two workers run the same case,
            // and a worker that is done early simply takes the next one.
            for (std::size_t i = next++; i < cases.size(); i = next++) {
                Result& result = results[i];
                result.name = cases[i].name;
                CaseRun run(cases[i].name);
                // An exception leaving a thread's function would end the whole test program. Here
                // it becomes a failure of its own case, and the worker goes on.
                try {
                    cases[i].body(run);
                } catch (const std::exception& error) {
                    run.Fail(std::string("exception: ") + error.what());
                }
                result.seconds = run.Seconds();
                result.ok = run.Ok();
                result.failures = run.Failures();
                // Collected now because the log lies in the case's folder and is reached through
                // the CaseRun, which lives only until the end of this pass.
                if (!result.ok) {
                    // The end of the updater's log tells most of the story.
                    const std::string log = run.Log();
                    std::size_t from = log.size();
                    for (int lines = 0; lines < 15 && from > 0; ++lines) from = log.rfind('\n', from - 1);
                    result.failures.push_back("folder " + run.Dir().string() + ", end of the log:\n" +
                                              log.substr(from == std::string::npos ? 0 : from));
                }
                // The reason takes the place of the ending, since a skipped case may never have
                // started the updater. Failures recorded before the skip still count.
                if (!run.Skipped().empty()) {
                    result.outcome = "skipped: " + run.Skipped();
                } else {
                    result.outcome = Velmora::Faults::EndingText(run.LastEnding());
                    if (!run.Notes().empty()) result.outcome += " (" + run.Notes() + ")";
                }
            }
        });
    }
    // Joined before the results are read; this is what makes reading them without a lock correct.
    for (auto& worker : workers) worker.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Starts at 4, the length of the heading "case", so the column is never narrower than its
    // title.
    std::size_t width = 4;
    for (const auto& r : results) width = std::max(width, r.name.size());
    std::ostringstream table;
    table << "\n" << std::left << std::setw(static_cast<int>(width)) << "case" << " | outcome | seconds\n";
    for (const auto& r : results) {
        table << std::left << std::setw(static_cast<int>(width)) << r.name << " | " << (r.ok ? "" : "WRONG: ")
              << r.outcome << " | " << Fmt(r.seconds) << "\n";
    }
    table << results.size() << " cases in " << Fmt(wall) << " s (" << jobs << " at once)\n";
    // Printed before the failures are reported, so the complete table appears whatever the result.
    std::cout << table.str() << std::flush;

    for (const auto& r : results) {
        if (r.ok) continue;
        std::string all;
        for (const auto& f : r.failures) all += "\n  - " + f;
        // ADD_FAILURE does not end the test, so each failed case gets a report of its own with all
        // its reasons.
        ADD_FAILURE() << r.name << ":" << all;
    }
}

}  // namespace
