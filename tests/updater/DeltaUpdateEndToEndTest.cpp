// Delta updates on the real `updater` binary in console mode: the release installed first (a full
// download) is kept as the product's base, the next release comes as a patch published by
// tools/publish.py --delta-from, and every way a patch can fail ends installed through one full
// download with one warning line, never trying a failed patch again; the guard of the mapped files
// a patch is applied through is in place from the start.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "UpdaterRunFixture.h"
#include "support/TestBytes.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"
#include "support/UpdaterProcess.h"

namespace {

namespace fs = boost::filesystem;
using Velmora::TestSupport::FileText;
using Velmora::TestSupport::NoiseBytes;
using Velmora::TestSupport::RangedAnswer;
using Velmora::TestSupport::Sha256Of;
using Velmora::TestSupport::TestServer;
using Velmora::TestSupport::WriteFile;

const int kRunTimeoutMs = 90000;
const char* const kSku = "ABC-123";

class DeltaUpdateEndToEndTest : public Velmora::TestSupport::UpdaterRunTest {
protected:
    void SetUp() override {
        UpdaterRunTest::SetUp();
        v1 = MakeInstaller(0, 0, 300000);
        // The next release: a few lines changed and a block of new bytes after the script's end
        // (never run), enough that its patch takes several reads.
        v2 = v1;
        for (const char* line : {"# padding line 100 ", "# padding line 2000 ", "# padding line 3500 "}) {
            v2.replace(v2.find(line), 19, "# changed line!!!! ");
        }
        v2 += NoiseBytes(120000, 5);
        WriteFile(V1File(), v1);
    }

    fs::path V1File() const { return m_dir / "v1" / "ProductSetup.sh"; }
    fs::path BaseFolder() const { return Home() / ".cache/updater/releases" / kSku; }
    std::string AnswerPath() const { return std::string("/api/resources/soft/") + kSku + "/windows/latest"; }

    // Requests for exactly `path` (the patch's path begins with the release's).
    static std::size_t Requests(const TestServer& server, const std::string& path) {
        std::size_t count = 0;
        for (const TestServer::Request& request : server.Requests()) count += request.target == path ? 1 : 0;
        return count;
    }

    std::vector<std::string> Arguments(const TestServer& server) const {
        return {"--server", server.BaseUrl(), "--product-sku", kSku, "--", RELAUNCH_RECORDER, "relaunched"};
    }

    // Installs v1 with a full download, as the first update of a machine does: its base is then v1.
    void InstallFirstRelease() {
        TestServer server;
        server.ServeFile(Publish(server, kSku, "1.0", v1), v1);
        auto process = Run(Arguments(server), NoDisplay());
        ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
        ASSERT_TRUE(FileText(BaseFolder() / "base") == v1) << "the installed release is kept as the base";
        fs::remove(Record());
        fs::remove(InstallerRuns());
    }

    // Publishes v2 with a patch from v1 and serves both; `patchPath` gets the patch's path.
    std::string PublishSecondRelease(TestServer& server, std::string& patchPath) {
        const std::string fullPath = Publish(server, kSku, "2.0", v2, "ProductSetup.sh",
                                             "--delta-from " + Velmora::TestSupport::ShellQuote(V1File().string()));
        server.ServeFile(fullPath, v2);
        patchPath = fullPath + ".from-" + Sha256Of(v1).substr(0, 16) + ".zst";
        patch = FileText(m_dir / "www" / patchPath);
        EXPECT_FALSE(patch.empty()) << "publish.py wrote the patch next to the release";
        server.ServeFile(patchPath, patch);
        return fullPath;
    }

    // Serves the resources answer with its first delta's members changed by `change`.
    void ServeAnswerWithDelta(TestServer& server, const std::function<void(boost::property_tree::ptree&)>& change) {
        std::istringstream in(FileText(m_dir / "www" / AnswerPath()));
        boost::property_tree::ptree answer;
        boost::property_tree::read_json(in, answer);
        change(answer.get_child("resources").begin()->second.get_child("deltas").begin()->second);
        std::ostringstream out;
        boost::property_tree::write_json(out, answer);
        TestServer::Response response;
        response.body = out.str();
        response.headers.push_back({"Content-Type", "application/json"});
        server.SetResponse(AnswerPath(), response);
    }

    // The log lines of standard error at `level`.
    static std::vector<std::string> LogLines(const std::string& err, const std::string& level) {
        std::vector<std::string> lines;
        std::istringstream in(err);
        const std::string field = " | " + level + std::string(level.size() < 6 ? 6 - level.size() : 0, ' ') + " | ";
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("[LOG]", 0) == 0 && line.find(field) != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    // The run installed v2 and started the product again, leaving nothing in Downloads, v2 as the
    // base and v1 as the release to go back to (unless v1's base was found changed: then nothing
    // of it is trusted).
    void ExpectSecondReleaseInstalled(const Velmora::TestSupport::UpdaterProcess& process, bool v1Kept = true) {
        EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n") << process.Err();
        EXPECT_EQ(RecordedArguments(), (std::vector<std::string>{RELAUNCH_RECORDER, "relaunched"}));
        EXPECT_TRUE(FileText(BaseFolder() / "base") == v2) << "the base is now the release just installed";
        EXPECT_NE(FileText(BaseFolder() / "base.json").find(Sha256Of(v2)), std::string::npos);
        EXPECT_TRUE(fs::is_empty(Downloads())) << "the installer still leaves the Downloads folder";
        std::vector<std::string> cached;
        for (const auto& entry : fs::directory_iterator(BaseFolder())) cached.push_back(entry.path().filename().string());
        std::sort(cached.begin(), cached.end());
        if (v1Kept) {
            EXPECT_EQ(cached, (std::vector<std::string>{"base", "base.json", "previous", "previous.json"}))
                << "no patch left behind, and the release before kept to go back to";
            EXPECT_TRUE(FileText(BaseFolder() / "previous") == v1);
        } else {
            EXPECT_EQ(cached, (std::vector<std::string>{"base", "base.json"})) << "no patch left behind";
        }
    }

    std::string v1;
    std::string v2;
    std::string patch;
};

}  // namespace

TEST_F(DeltaUpdateEndToEndTest, TheFirstUpdateKeepsItsReleaseAndTheNextComesAsAPatch) {
    InstallFirstRelease();
    EXPECT_TRUE(fs::is_empty(Downloads()));
    EXPECT_EQ(fs::status(BaseFolder()).permissions(), fs::owner_all);
    EXPECT_EQ(fs::status(BaseFolder() / "base").permissions(), fs::owner_read | fs::owner_write);
    EXPECT_NE(FileText(BaseFolder() / "base.json").find("\"extension\": \".sh\""), std::string::npos)
        << FileText(BaseFolder() / "base.json");

    TestServer server;
    std::string patchPath;
    const std::string fullPath = PublishSecondRelease(server, patchPath);
    auto process = Run(Arguments(server), NoDisplay());
    ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
    EXPECT_EQ(Requests(server, patchPath), 1u);
    EXPECT_EQ(Requests(server, fullPath), 0u) << "the full release is never asked for";
    ExpectSecondReleaseInstalled(*process);
    // The patch's download is the download the user sees, then the applying as part of it.
    const std::string err = WithoutLog(process->Err());
    EXPECT_NE(err.find("Downloading latest version...\n" + ProgressLines() + "Install in progress...\n"),
              std::string::npos)
        << err;
    EXPECT_NE(process->Err().find("Delta update for ABC-123: " + std::to_string(patch.size()) + " bytes instead of " +
                                  std::to_string(v2.size())),
              std::string::npos)
        << process->Err();
    EXPECT_TRUE(LogLines(process->Err(), "warning").empty()) << process->Err();
    EXPECT_TRUE(LogLines(process->Err(), "error").empty()) << process->Err();
}

TEST_F(DeltaUpdateEndToEndTest, EveryFailedPatchEndsInstalledThroughOneFullDownloadWithOneWarning) {
    enum class Fault { CorruptPatch, PatchMissing, BaseChanged, NotZstd };
    struct Case {
        const char* name;
        Fault fault;
        const char* reason;
        std::size_t patchRequests;
    };
    const Case cases[] = {
        {"a corrupt patch", Fault::CorruptPatch, "patch digest wrong", 1},
        {"a patch the server does not have", Fault::PatchMissing, "patch not available (HTTP 404)", 1},
        {"a base changed since it was kept", Fault::BaseChanged, "base changed", 0},
        {"a patch zstd cannot read", Fault::NotZstd, "zstd error: the patch is no whole zstd frame", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Home());
        fs::create_directories(Home());
        InstallFirstRelease();

        TestServer server;
        std::string patchPath;
        const std::string fullPath = PublishSecondRelease(server, patchPath);
        switch (c.fault) {
            case Fault::CorruptPatch: {
                std::string corrupt = patch;
                corrupt[corrupt.size() / 2] ^= 0x40;
                server.ServeFile(patchPath, corrupt);
                break;
            }
            case Fault::PatchMissing: server.Remove(patchPath); break;
            case Fault::BaseChanged: {
                std::string changed = v1;
                changed[1000] = '#';
                WriteFile(BaseFolder() / "base", changed);
                break;
            }
            case Fault::NotZstd: {
                const std::string garbage = NoiseBytes(20000, 9);
                server.ServeFile(patchPath, garbage);
                ServeAnswerWithDelta(server, [&](boost::property_tree::ptree& delta) {
                    delta.put("size", garbage.size());
                    delta.put("sha256", Sha256Of(garbage));
                });
                break;
            }
        }

        auto process = Run(Arguments(server), NoDisplay());
        ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
        EXPECT_EQ(Requests(server, patchPath), c.patchRequests);
        EXPECT_EQ(Requests(server, fullPath), 1u) << "one full download";
        ExpectSecondReleaseInstalled(*process, c.fault != Fault::BaseChanged);
        const std::vector<std::string> warnings = LogLines(process->Err(), "warning");
        ASSERT_EQ(warnings.size(), 1u) << process->Err();
        EXPECT_NE(warnings[0].find(std::string("Delta update for ABC-123 failed (") + c.reason +
                                   "): downloading the full release"),
                  std::string::npos)
            << warnings[0];
        EXPECT_TRUE(LogLines(process->Err(), "error").empty()) << process->Err();
        EXPECT_EQ(WithoutLog(process->Err()).find("Update failed."), std::string::npos);
    }
}

TEST_F(DeltaUpdateEndToEndTest, ARunAfterAFailedPatchGoesStraightToTheFullDownload) {
    InstallFirstRelease();
    TestServer server;
    std::string patchPath;
    const std::string fullPath = PublishSecondRelease(server, patchPath);
    std::string corrupt = patch;
    corrupt[10] ^= 0x01;
    server.ServeFile(patchPath, corrupt);
    // The fallback's full download fails too: the update fails, and the next run tries again.
    server.Remove(fullPath);
    auto first = Run(Arguments(server), NoDisplay());
    ASSERT_EQ(first->Wait(kRunTimeoutMs), 3) << first->Err();
    EXPECT_EQ(Requests(server, patchPath), 1u);
    EXPECT_EQ(LogLines(first->Err(), "warning").size(), 1u) << first->Err();

    server.ServeFile(fullPath, v2);
    server.ClearRequests();
    auto second = Run(Arguments(server), NoDisplay());
    ASSERT_EQ(second->Wait(kRunTimeoutMs), 0) << second->Err();
    EXPECT_EQ(Requests(server, patchPath), 0u) << "a patch that failed is never tried again";
    EXPECT_EQ(Requests(server, fullPath), 1u);
    EXPECT_TRUE(LogLines(second->Err(), "warning").empty()) << second->Err();
    ExpectSecondReleaseInstalled(*second);
}

TEST_F(DeltaUpdateEndToEndTest, APatchThatStopsBeyondTheResumeRulesGivesWayToTheFullDownload) {
    InstallFirstRelease();
    TestServer server;
    std::string patchPath;
    const std::string fullPath = PublishSecondRelease(server, patchPath);
    ASSERT_GT(patch.size(), 50000u);
    // Every answer ends at the same byte of the patch: no resume gets any further.
    const std::size_t cutAt = 45000;
    server.SetHandler(patchPath, [this, cutAt](const TestServer::Request& request) {
        TestServer::Response response = RangedAnswer(patch, request);
        const std::string range = request.Header("Range");
        const std::size_t from = range.empty() ? 0 : std::stoull(range.substr(6));
        response.closeAfter = cutAt - from;
        return response;
    });
    auto process = Run(Arguments(server), NoDisplay());
    ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
    EXPECT_EQ(Requests(server, patchPath), 6u) << "five resumes, as for any download";
    EXPECT_EQ(Requests(server, fullPath), 1u);
    ExpectSecondReleaseInstalled(*process);
    const std::vector<std::string> warnings = LogLines(process->Err(), "warning");
    ASSERT_EQ(warnings.size(), 1u) << process->Err();
    EXPECT_NE(warnings[0].find("failed (the patch's download stopped beyond the resume rules)"), std::string::npos)
        << warnings[0];
}

TEST_F(DeltaUpdateEndToEndTest, ACacheDeletedOrDamagedBetweenRunsMeansAFullDownloadWithoutAWord) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> damage;
    };
    const Case cases[] = {
        {"the cache folder deleted", [](const fs::path& folder) { fs::remove_all(folder.parent_path()); }},
        {"the base's record damaged", [](const fs::path& folder) { WriteFile(folder / "base.json", "{\"size\": "); }},
        {"the base's record a link", [](const fs::path& folder) {
             fs::rename(folder / "base.json", folder / "elsewhere.json");
             fs::create_symlink(folder / "elsewhere.json", folder / "base.json");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Home());
        fs::create_directories(Home());
        InstallFirstRelease();
        c.damage(BaseFolder());

        TestServer server;
        std::string patchPath;
        const std::string fullPath = PublishSecondRelease(server, patchPath);
        auto process = Run(Arguments(server), NoDisplay());
        ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
        EXPECT_EQ(Requests(server, patchPath), 0u);
        EXPECT_EQ(Requests(server, fullPath), 1u);
        EXPECT_TRUE(LogLines(process->Err(), "warning").empty()) << process->Err();
        EXPECT_TRUE(LogLines(process->Err(), "error").empty()) << process->Err();
        EXPECT_TRUE(FileText(BaseFolder() / "base") == v2) << "the next base is kept as ever";
        EXPECT_FALSE(fs::is_symlink(BaseFolder() / "base.json")) << "a planted record is replaced, not followed";
    }
}

// The guard that turns a mapped file cut short into a failed read (the digests, the decoder of a
// patch) is the process's SIGBUS handler from its start, before any thread and before the first
// request leaves: not put in place by the first read that needs it.
TEST_F(DeltaUpdateEndToEndTest, TheBusErrorGuardIsInPlaceBeforeTheFirstRequestLeaves) {
    TestServer server;
    TestServer::Response held;
    held.body = "{\"resources\": []}\n";
    held.stallAfter = 0;
    server.SetResponse(AnswerPath(), held);
    auto process = Run(Arguments(server), NoDisplay());
    ASSERT_TRUE(server.WaitForRequests(1, kRunTimeoutMs)) << process->Err();
    // SigCgt: the signals the process catches, bit n - 1 for signal n.
    const std::string status = FileText(fs::path("/proc") / std::to_string(process->Pid()) / "status");
    const auto line = status.find("SigCgt:");
    ASSERT_NE(line, std::string::npos) << status;
    const unsigned long long caught = std::stoull(status.substr(line + 7, status.find('\n', line) - line - 7), nullptr, 16);
    EXPECT_NE(caught & (1ull << (SIGBUS - 1)), 0u) << status.substr(line, 30);
    process->Kill(SIGKILL);
    process->Wait(kRunTimeoutMs);
    server.DropConnections();
}
