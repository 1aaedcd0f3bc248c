// End-to-end runs of `updater_signed`, the real application built with two test release keys
// (the key pairs are made by the build; their private halves sign here): a release is updated
// only when its resources item is signed for its own sku, version, size, SHA-256 (and expiry,
// when it has one) by one of the built-in keys and has not expired; any other item ends the
// updater at start-up with status 1, before a window and before any download request.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "release/ReleaseSignature.h"
#include "support/ReleaseSigner.h"
#include "support/TestDisplay.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"
#include "support/UpdaterProcess.h"

namespace {

namespace fs = boost::filesystem;
using boost::property_tree::ptree;
using Velmora::TestSupport::FileText;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::ReleaseSigner;
using Velmora::TestSupport::Shell;
using Velmora::TestSupport::ShellQuote;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::TestServer;
using Velmora::TestSupport::UpdaterProcess;
using Velmora::TestSupport::WriteFile;
using Velmora::UpdateManager::ReleaseSignature;

const int kRunTimeoutMs = 90000;
const char* const kSku = "ABC-123";
const char* const kVersion = "2.1.0.7";
// One string serves as the file's place below the publisher's output folder and as the request
// path on the test server, so both ends change together.
const char* const kAnswerPath = "/api/resources/soft/ABC-123/windows/latest";
// Has to equal the path the publisher puts into the item's URL. The refusal tests expect zero
// requests here and would pass for nothing if it went stale; the count of exactly one in the test
// of accepted releases is what pins it.
const char* const kFilePath = "/files/ABC-123/2.1.0.7/ProductSetup.sh";

// The number picks the private key file: TestKey(2) is key2.pem in the folder the build defines as
// TEST_KEYS_DIR. The tests use 1 and 2, the two built-in keys.
std::string TestKey(int n) {
    return std::string(TEST_KEYS_DIR) + "/key" + std::to_string(n) + ".pem";
}

class SignedReleaseEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELMORA_SKIP_WITHOUT_DISPLAY();
        fs::create_directories(Home());
        // Each run appends one line with its arguments, so a count of runs and the silent switch
        // can both be read from the file. The 20000 '#' after "exit 0" are a shell comment: they
        // give the file some size, and a byte among them can change without changing what the
        // script does.
        m_installer = "#!/bin/sh\necho \"run: $*\" >> " + ShellQuote((m_dir / "installer-runs").string()) +
                      "\nexit 0\n" + std::string(20000, '#') + "\n";
    }

    fs::path Home() const { return m_dir / "home"; }
    // Handed to every updater process as the file that tells of a relaunch: the tests take its
    // existence as "the product was started again".
    fs::path Record() const { return m_dir / "record"; }
    // An empty result is read as "the installer never ran", which relies on FileText giving an
    // empty string for a file that was never created.
    std::string InstallerRuns() const {
        return FileText(m_dir / "installer-runs");
    }

    // The release's resources item as tools/publish.py writes it (signed with `key` when given,
    // with the publisher's further `options`).
    ptree PublishedItem(const TestServer& server, const std::string& key, const std::string& options = "") {
        const fs::path file = m_dir / "release" / "ProductSetup.sh";
        WriteFile(file, m_installer);
        const fs::path out = m_dir / "www";
        // Starts as a failure, so a command whose status was never filled in cannot pass for a
        // successful publish.
        int status = -1;
        // `options` goes in unquoted on purpose: the shell splits "--expires 1 --rollout 100" into
        // four arguments. Paths and the key are quoted. The tool's error output joins its normal
        // output so that the check below can print it.
        const std::string output =
            Shell("python3 " + ShellQuote(PUBLISH_TOOL) + " --out " + ShellQuote(out.string()) + " --sku " + kSku +
                      " --version " + kVersion + " --base-url " + server.BaseUrl() +
                      (key.empty() ? std::string() : " --sign " + ShellQuote(key)) + " " + options + " " +
                      ShellQuote(file.string()) + " 2>&1",
                  &status);
        // Not an ASSERT, because those need a function returning void. After a failed publish the
        // code therefore goes on to the parse, which throws on text that is not JSON.
        EXPECT_EQ(status, 0) << output;
        // The join has to append although kAnswerPath begins with a slash; std::filesystem would
        // take such a path as a new root and drop the output folder.
        std::istringstream in(ReadFile(out / kAnswerPath));
        ptree answer;
        boost::property_tree::read_json(in, answer);
        // Array elements are children with an empty key, hence `.second` for the item itself. The
        // list must hold at least one item, as front() of an empty tree is undefined.
        return answer.get_child("resources").front().second;
    }

    // Wraps the item in the answer the updater expects, an object whose "resources" is an array of
    // one; the empty key is what makes property_tree write an array. The tree holds text only, so
    // the size goes out as a quoted string. Callers serve again for each case and count on the new
    // answer taking the place of the old one.
    static void Serve(TestServer& server, const ptree& item) {
        ptree resources;
        resources.push_back({"", item});
        ptree answer;
        answer.add_child("resources", resources);
        std::ostringstream body;
        boost::property_tree::write_json(body, answer);
        TestServer::Response response;
        response.body = body.str();
        response.headers.push_back({"Content-Type", "application/json"});
        server.SetResponse(kAnswerPath, response);
    }

    // `options` go before the relaunch arguments.
    std::unique_ptr<UpdaterProcess> Run(const TestServer& server, const std::vector<std::string>& options = {}) {
        std::vector<std::string> arguments = {"--server", server.BaseUrl(), "--product-sku", kSku};
        arguments.insert(arguments.end(), options.begin(), options.end());
        // The "--" ends the updater's own options, and what follows is the command to start again.
        // With {"--check"} the line reads --server URL --product-sku ABC-123 --check --
        // RELAUNCH_RECORDER; an option added after "--" would go to the recorder instead.
        arguments.insert(arguments.end(), {"--", RELAUNCH_RECORDER});
        auto process = std::make_unique<UpdaterProcess>(UPDATER_SIGNED_BINARY, Home(), m_dir / "stdout.txt",
                                                        m_dir / "stderr.txt", Record(), arguments);
        EXPECT_TRUE(process->Started());
        return process;
    }

    // Home, record, outputs and published files all live below this folder. Each test has its own
    // fixture object and so its own folder, but the cases inside one test share it and have to
    // clear what an earlier case left.
    TempDir m_dir;
    std::string m_installer;
};

}  // namespace

TEST_F(SignedReleaseEndToEndTest, ReleaseWithoutAValidSignatureEndsAtStartWithStatusOneAndNoDownload) {
    TestServer server;
    const ReleaseSigner builtIn(TestKey(1));
    const ReleaseSigner stranger;
    const std::string size = std::to_string(m_installer.size());
    const std::string sha = ReleaseSigner::Sha256Hex(m_installer);
    // Makes a genuine signature of the first built-in key for whatever fields are given. The cases
    // that pass a changed field thus fail because the signature belongs to another release, not
    // because it is malformed. Without `expires` the signed text is the version-1 form, with it
    // the version-2 form.
    const auto signedFor = [&](const std::string& sku, const std::string& version, std::int64_t bytes,
                               const std::string& sha256, const std::optional<std::string>& expires = std::nullopt) {
        return builtIn.Sign(ReleaseSignature::Message(sku, version, bytes, sha256, expires));
    };
    const std::string past = "2020-01-01T00:00:00Z";
    // The items that carry this expiry are not expired, so the cases with a changed or added
    // expiry can be refused for their signature alone.
    const std::string future = "2099-01-01T00:00:00Z";
    const std::string refusedBySignature = "Release signature missing or invalid for ";
    const std::int64_t bytes = static_cast<std::int64_t>(m_installer.size());
    std::string flipped = *ReleaseSignature::DecodeBase64(signedFor(kSku, kVersion, bytes, sha));
    // Flips the top bit of one byte and keeps the length, so the result is still well-formed
    // base64 of the right size and only the check against the key can refuse it.
    flipped[40] = static_cast<char>(flipped[40] ^ 0x80);

    // The defaults let a case stop after the last field it changes: {"no signature", ""} keeps the
    // requested sku, has no expiry and expects the signature's error line. Values are positional,
    // so a new field belongs at the end.
    const struct {
        const char* what;
        std::string signature;  // "" = no "signature" member
        std::string itemSku = kSku;  // another one: the item names this product by "product_id"
        std::optional<std::string> expires = std::nullopt;  // the item's "expires"
        std::string log = "";  // the error line (default: the signature's, for the item's sku)
    } cases[] = {
        {"no signature", ""},
        {"another product's signed release under this product's id", signedFor("XYZ-999", kVersion, bytes, sha),
         "XYZ-999"},
        {"signature of another SKU", signedFor("ABC-124", kVersion, bytes, sha)},
        {"signature of another version", signedFor(kSku, "2.1.0.8", bytes, sha)},
        {"signature of another size", signedFor(kSku, kVersion, bytes + 1, sha)},
        {"signature of another SHA-256", signedFor(kSku, kVersion, bytes, ReleaseSigner::Sha256Hex("other"))},
        {"one bit of the signature flipped", ReleaseSigner::Base64(flipped)},
        {"signed by a key not built in", stranger.Sign(ReleaseSignature::Message(kSku, kVersion, bytes, sha))},
        {"base64 garbage", "%%%not-base64%%%"},
        {"a 63-byte signature", ReleaseSigner::Base64(std::string(63, 's'))},
        {"expired, signed with its expiry", signedFor(kSku, kVersion, bytes, sha, past), kSku, past,
         "Release 2.1.0.7 of ABC-123 expired on 2020-01-01T00:00:00Z"},
        {"expiry stripped from a version-2 item", signedFor(kSku, kVersion, bytes, sha, future)},
        {"expiry changed in a version-2 item", signedFor(kSku, kVersion, bytes, sha, past), kSku, future},
        {"expiry added to a version-1 item", signedFor(kSku, kVersion, bytes, sha), kSku, future},
    };
    ptree item = PublishedItem(server, "");
    // These checks tie the published item to the values signed above. If size or hash differed,
    // the cases would be refused for that difference and would prove nothing about the field they
    // mean to change.
    ASSERT_FALSE(item.get_optional<std::string>("signature")) << "published unsigned";
    ASSERT_EQ(item.get<std::string>("size"), size);
    ASSERT_EQ(item.get<std::string>("sha256"), sha);
    // The installer is really on offer, so zero requests for it below mean that the updater chose
    // not to ask, not that it had nothing to fetch.
    server.ServeFile(kFilePath, m_installer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One item is reused for all cases, so every member a case may change is either put or
        // erased here; a member left alone would carry over from the case before.
        item.put("product_sku", c.itemSku);
        if (c.itemSku != kSku) {
            item.put("product_id", kSku);
        } else {
            item.erase("product_id");
        }
        if (c.signature.empty()) {
            item.erase("signature");
        } else {
            item.put("signature", c.signature);
        }
        if (c.expires) {
            item.put("expires", *c.expires);
        } else {
            item.erase("expires");
        }
        Serve(server, item);
        // Makes the request counts below belong to this case only.
        server.ClearRequests();
        auto process = Run(server);
        EXPECT_EQ(process->Wait(kRunTimeoutMs), 1) << process->Err();
        const std::string log = process->Err();
        // The signature's line ends with the item's own sku, not the requested one: the item of
        // XYZ-999 offered under ABC-123's product id must give "Release signature missing or
        // invalid for XYZ-999".
        EXPECT_NE(log.find(c.log.empty() ? refusedBySignature + c.itemSku : c.log), std::string::npos) << log;
        // The expired item is properly signed, so its signature must not be blamed for the
        // refusal.
        if (!c.log.empty()) {
            EXPECT_EQ(log.find(refusedBySignature), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("Updater window shown"), std::string::npos) << "no window:\n" << log;
        EXPECT_EQ(server.RequestsFor(kFilePath).size(), 0u) << "nothing is downloaded";
        // Proves that the updater got as far as asking for the release, without which the absence
        // of a download would mean little.
        EXPECT_GE(server.RequestsFor(kAnswerPath).size(), 1u);
        EXPECT_FALSE(fs::exists(Record())) << "the product is not started again";
        EXPECT_FALSE(fs::exists(Home() / "Downloads" / "ProductSetup.sh"));
    }
    // The runs file is not cleared between cases, so this one check covers them all.
    EXPECT_EQ(InstallerRuns(), "");
}

TEST_F(SignedReleaseEndToEndTest, ReleaseSignedByEitherBuiltInKeyIsUpdatedAndTheProductStartedAgain) {
    const struct {
        const char* what;
        int key;
        bool upperCaseSha256;
        std::string options;
        const char* disposition;  // a Content-Disposition on the installer's answer, or nullptr
    } cases[] = {
        {"first key, as published", 1, false, "", nullptr},
        {"second key, sha256 written in upper case", 2, true, "", nullptr},
        {"first key, version-2 text: expires in a day, rolled out to all", 1, false, "--expires 1 --rollout 100",
         nullptr},
        // Unsigned, it may not turn the signed installer into an archive to unpack.
        {"first key, served as filename=\"x.zip\"", 1, false, "", "attachment; filename=\"x.zip\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case starts the request counts at zero. The item is published
        // again too, as its URL is built from this server's base URL.
        TestServer server;
        ptree item = PublishedItem(server, TestKey(c.key), c.options);
        // Holds as long as every case with options passes --expires; a case with --rollout alone
        // would need another condition.
        EXPECT_EQ(static_cast<bool>(item.get_optional<std::string>("expires")), !c.options.empty());
        // Changed after signing, so the signature must still be accepted when the hash differs
        // from the published one in letter case only.
        if (c.upperCaseSha256) item.put("sha256", ReleaseSigner::UpperCase(item.get<std::string>("sha256")));
        Serve(server, item);
        TestServer::Response shape;
        if (c.disposition != nullptr) shape.headers.push_back({"Content-Disposition", c.disposition});
        server.ServeFile(kFilePath, m_installer, shape);
        // An old record would satisfy the relaunch check by itself, and the installer appends to
        // its runs file, so a leftover line would break the exact comparison below.
        fs::remove(Record());
        fs::remove(m_dir / "installer-runs");
        // Each case installs the same version afresh.
        fs::remove_all(Home() / ".local/state/updater/installed");

        auto process = Run(server);
        ASSERT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
        const std::string log = process->Err();
        EXPECT_EQ(log.find("Release signature"), std::string::npos) << log;
        EXPECT_NE(log.find("Updater window shown for ABC-123"), std::string::npos) << log;
        // The whole text is compared: exactly one run, with the silent switch as its only
        // argument.
        EXPECT_EQ(InstallerRuns(), "run: /VERYSILENT\n");
        EXPECT_TRUE(fs::exists(Record())) << "the product is started again";
        EXPECT_EQ(server.RequestsFor(kFilePath).size(), 1u);
    }
}

// Bytes changed on the way, with the unsigned MD5 "checksum" changed to match them: only the
// signed SHA-256 tells.
TEST_F(SignedReleaseEndToEndTest, SignedReleaseWhoseBytesChangedOnTheWayIsNotInstalled) {
    TestServer server;
    ptree item = PublishedItem(server, TestKey(1));
    std::string changed = m_installer;
    // The last byte is the newline, so this hits the final '#' of the padding. The script would
    // still work and note its run, which gives the check that it never ran its meaning.
    changed[changed.size() - 2] = '!';  // same size, other bytes
    const fs::path changedFile = m_dir / "changed.sh";
    WriteFile(changedFile, changed);
    item.put("checksum", Shell("md5sum " + ShellQuote(changedFile.string()) + " | cut -d' ' -f1"));
    Serve(server, item);
    server.ServeFile(kFilePath, changed);

    auto process = Run(server, {"--no-window"});
    // Status 3, not the 1 of a refused item: the item's signature is valid, so the update starts
    // and fails only once the downloaded bytes are checked.
    EXPECT_EQ(process->Wait(kRunTimeoutMs), 3) << process->Err();
    const std::string log = process->Err();
    EXPECT_NE(log.find("Update failed.\nChecksum or signature is wrong.\n"), std::string::npos) << log;
    EXPECT_EQ(InstallerRuns(), "") << "the changed installer is never run";
    EXPECT_FALSE(fs::exists(Record())) << "no relaunch after a failed update";
}

TEST_F(SignedReleaseEndToEndTest, CheckSaysWhetherTheReleaseIsSignedAndWhyItIsRefused) {
    TestServer server;
    // The item is published with key 1, while the expired case is signed here with key 2, so the
    // reports cover both built-in keys.
    const ReleaseSigner builtIn(TestKey(2));
    ptree item = PublishedItem(server, TestKey(1), "--expires 30");
    const std::string sha = item.get<std::string>("sha256");
    const auto bytes = static_cast<std::int64_t>(m_installer.size());
    const std::string size = std::to_string(bytes);
    const std::string past = "2020-01-01T00:00:00Z";
    const struct {
        const char* what;
        std::optional<std::string> expires;
        std::string signature;  // "": as published
        std::string report;
    } cases[] = {
        {"signed, expires in 30 days", item.get<std::string>("expires"), "",
         "{\"sku\": \"ABC-123\", \"channel\": \"latest\", \"installed\": null, \"latest\": \"2.1.0.7\", "
         "\"update\": true, \"reason\": \"newer\", \"size\": " + size + ", \"signed\": true}\n"},
        {"signed, expired", past, builtIn.Sign(ReleaseSignature::Message(kSku, kVersion, bytes, sha, past)),
         "{\"sku\": \"ABC-123\", \"channel\": \"latest\", \"installed\": null, \"latest\": \"2.1.0.7\", "
         "\"update\": false, \"reason\": \"expired\", \"size\": " + size + ", \"signed\": true}\n"},
        {"expiry stripped", std::nullopt, "",
         "{\"sku\": \"ABC-123\", \"channel\": \"latest\", \"installed\": null, \"latest\": null, "
         "\"update\": false, \"reason\": \"signature-invalid\", \"size\": null, \"signed\": false}\n"},
    };
    server.ServeFile(kFilePath, m_installer);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy for each case, so an erased expiry or a replaced signature does not reach the
        // next one.
        ptree offered = item;
        if (c.expires) {
            offered.put("expires", *c.expires);
        } else {
            // The published signature stays while the expiry it covers goes, so it no longer
            // matches. The report then names neither version nor size, unlike the expired case,
            // whose signature holds.
            offered.erase("expires");
        }
        if (!c.signature.empty()) offered.put("signature", c.signature);
        Serve(server, offered);
        auto process = Run(server, {"--check"});
        // The check mode ends with 0 for a refused release as well; the verdict is in the printed
        // line, which is compared whole, including member order and spacing.
        EXPECT_EQ(process->Wait(kRunTimeoutMs), 0) << process->Err();
        EXPECT_EQ(process->Out(), c.report) << process->Err();
    }
    // Requests are not cleared between the cases, so this covers all three checks.
    EXPECT_EQ(server.RequestsFor(kFilePath).size(), 0u);
    EXPECT_FALSE(fs::exists(Record()));
    EXPECT_EQ(InstallerRuns(), "");
}
