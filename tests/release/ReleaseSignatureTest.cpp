// The release signature check on its own (message, strict base64, key list, OpenSSL interplay)
// and the publisher's signing: keys and signatures made by the `openssl` command and by
// tools/publish.py, checked here and by `openssl pkeyutl -verify`.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "release/ReleaseSignature.h"
#include "support/ReleaseSigner.h"
#include "support/TestEnvironment.h"
#include "support/UpdaterProcess.h"

using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::ReleaseSigner;
using Velmora::TestSupport::Shell;
using Velmora::TestSupport::ShellQuote;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WriteFile;
using Velmora::UpdateManager::ReleaseSignature;
namespace fs = boost::filesystem;

namespace {

std::string Command(const std::string& command, int* status) {
    return Shell(command + " 2>&1", status);
}

std::string Publish(const std::string& arguments, int* status) {
    return Command("python3 " + ShellQuote(PUBLISH_TOOL) + " " + arguments, status);
}

// The one item of a published resources answer.
boost::property_tree::ptree PublishedItem(const fs::path& out, const std::string& sku) {
    std::istringstream in(ReadFile(out / "api/resources/soft" / sku / "windows/latest"));
    boost::property_tree::ptree answer;
    boost::property_tree::read_json(in, answer);
    return answer.get_child("resources").front().second;
}

}  // namespace

TEST(ReleaseSignature, MessageIsTheFiveLinesThePublisherSigns) {
    EXPECT_EQ(ReleaseSignature::Message("ABC-123", "2.1.0.7", 5000000000, std::string(64, 'a')),
              "updater-release-v1\nproduct_sku=ABC-123\nversion=2.1.0.7\nsize=5000000000\nsha256=" +
                  std::string(64, 'a') + "\n");
}

TEST(ReleaseSignature, Base64IsDecodedOnlyInItsOneStrictSpelling) {
    const struct {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"QUJD", std::string("ABC")},
        {"QUI=", std::string("AB")},
        {"QQ==", std::string("A")},
        {"", std::nullopt},
        {"QQ", std::nullopt},          // padding left out
        {"QQ=", std::nullopt},
        {"QR==", std::nullopt},        // stray bits before the padding
        {"Q===", std::nullopt},
        {"QU=D", std::nullopt},        // padding inside
        {"QQ==QUJD", std::nullopt},    // text after the padding
        {" QQ==", std::nullopt},       // white space
        {"QQ==\n", std::nullopt},
        {"-_8=", std::nullopt},        // the URL alphabet
        {"QU\xC3\xA9", std::nullopt},  // not ASCII
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReleaseSignature::DecodeBase64(c.text), c.bytes) << "'" << c.text << "'";
    }
}

TEST(ReleaseSignature, KeyListTakesKeysBetweenSemicolonsAndADamagedOneStillRequiresSignatures) {
    const ReleaseSigner a;
    const ReleaseSigner b;
    const std::string message = ReleaseSignature::Message("S", "1", 1, std::string(64, '0'));
    const struct {
        const char* what;
        std::string list;
        bool required;
        std::size_t keys;
        bool acceptsA;
    } cases[] = {
        {"empty", "", false, 0, false},
        {"only separators", ";;", false, 0, false},
        {"one key", a.PublicKeyBase64(), true, 1, true},
        {"two keys", b.PublicKeyBase64() + ";" + a.PublicKeyBase64(), true, 2, true},
        {"trailing separator", a.PublicKeyBase64() + ";", true, 1, true},
        {"other key only", b.PublicKeyBase64(), true, 1, false},
        {"not base64", "not a key", true, 0, false},
        {"16 bytes", ReleaseSigner::Base64(std::string(16, 'k')), true, 0, false},
        {"damaged key beside a good one", "x;" + a.PublicKeyBase64(), true, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ReleaseSignature keys(c.list);
        EXPECT_EQ(keys.Required(), c.required);
        EXPECT_EQ(keys.KeyCount(), c.keys);
        EXPECT_EQ(keys.Verify(message, a.Sign(message)), c.acceptsA);
    }
}

TEST(ReleaseSignature, SignatureMadeByTheOpensslCommandIsAcceptedAndOnlyForItsMessage) {
    TempDir dir;
    const fs::path key = dir.Path() / "key.pem";
    const fs::path message = dir.Path() / "message.txt";
    const fs::path signature = dir.Path() / "signature.bin";
    const std::string text = ReleaseSignature::Message("ABC-123", "3.0", 77, ReleaseSigner::Sha256Hex("x"));
    WriteFile(message, text);
    int status = -1;
    std::string output = Command("openssl genpkey -algorithm ed25519 -out " + ShellQuote(key.string()), &status);
    ASSERT_EQ(status, 0) << output;
    output = Command("openssl pkeyutl -sign -rawin -inkey " + ShellQuote(key.string()) + " -in " +
                     ShellQuote(message.string()) + " -out " + ShellQuote(signature.string()),
                 &status);
    ASSERT_EQ(status, 0) << output;

    const ReleaseSignature keys(ReleaseSigner(key.string()).PublicKeyBase64());
    const std::string signatureBase64 = ReleaseSigner::Base64(ReadFile(signature));
    EXPECT_TRUE(keys.Verify(text, signatureBase64));
    EXPECT_FALSE(keys.Verify(text + "\n", signatureBase64));
    EXPECT_FALSE(keys.Verify(ReleaseSignature::Message("ABC-123", "3.0", 78, ReleaseSigner::Sha256Hex("x")),
                             signatureBase64));
}

TEST(ReleasePublisher, NewKeyIsPrivateNeverReplacesAFileAndPrintsTheBuildSettingForm) {
    TempDir dir;
    const fs::path key = dir.Path() / "release-key.pem";
    int status = -1;
    const std::string publicKey = Shell("python3 " + ShellQuote(PUBLISH_TOOL) + " --new-key " +
                                            ShellQuote(key.string()),
                                        &status);
    ASSERT_EQ(status, 0) << publicKey;
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the private key is readable by its owner only";
    EXPECT_EQ(publicKey, ReleaseSigner(key.string()).PublicKeyBase64());
    EXPECT_EQ(ReleaseSignature(publicKey).KeyCount(), 1u);

    const std::string before = ReadFile(key);
    const std::string refused = Publish("--new-key " + ShellQuote(key.string()), &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(refused.find("already exists; not replacing it"), std::string::npos) << refused;
    EXPECT_EQ(ReadFile(key), before);
}

TEST(ReleasePublisher, SignedReleaseVerifiesWithOpensslAndWithTheUpdatersCheck) {
    TempDir dir;
    const fs::path key = dir.Path() / "key.pem";
    int status = -1;
    const std::string publicKey = Publish("--new-key " + ShellQuote(key.string()), &status);
    ASSERT_EQ(status, 0) << publicKey;
    const std::string installer = std::string(70000, 'i') + "end";
    const fs::path file = dir.Path() / "Setup.exe";
    WriteFile(file, installer);
    const fs::path out = dir.Path() / "www";
    std::string output = Publish("--out " + ShellQuote(out.string()) + " --sku ABC-123 --version 2.1.0.7" +
                                     " --base-url http://127.0.0.1:1 --sign " + ShellQuote(key.string()) + " " +
                                     ShellQuote(file.string()),
                                 &status);
    ASSERT_EQ(status, 0) << output;
    const auto item = PublishedItem(out, "ABC-123");
    const std::string sha256 = item.get<std::string>("sha256");
    EXPECT_EQ(sha256, ReleaseSigner::Sha256Hex(installer));
    EXPECT_EQ(item.get<std::int64_t>("size"), static_cast<std::int64_t>(installer.size()));
    const std::string signature = item.get<std::string>("signature");
    const std::string message =
        ReleaseSignature::Message("ABC-123", "2.1.0.7", static_cast<std::int64_t>(installer.size()), sha256);

    // Any tool can check it: the `openssl` command with the public key in PEM form.
    const fs::path publicPem = dir.Path() / "public.pem";
    const fs::path messageFile = dir.Path() / "message.txt";
    const fs::path signatureFile = dir.Path() / "signature.bin";
    WriteFile(messageFile, message);
    WriteFile(signatureFile, *ReleaseSignature::DecodeBase64(signature));
    output = Command("openssl pkey -in " + ShellQuote(key.string()) + " -pubout -out " + ShellQuote(publicPem.string()),
                 &status);
    ASSERT_EQ(status, 0) << output;
    output = Command("openssl pkeyutl -verify -rawin -pubin -inkey " + ShellQuote(publicPem.string()) + " -sigfile " +
                     ShellQuote(signatureFile.string()) + " -in " + ShellQuote(messageFile.string()),
                 &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("Signature Verified Successfully"), std::string::npos) << output;
    WriteFile(messageFile, ReleaseSignature::Message("ABC-123", "2.1.0.8", 70003, sha256));
    output = Command("openssl pkeyutl -verify -rawin -pubin -inkey " + ShellQuote(publicPem.string()) + " -sigfile " +
                     ShellQuote(signatureFile.string()) + " -in " + ShellQuote(messageFile.string()),
                 &status);
    EXPECT_NE(status, 0) << "another version's message does not verify: " << output;

    EXPECT_TRUE(ReleaseSignature(publicKey).Verify(message, signature));
}

TEST(ReleasePublisher, UnsignedReleaseStillStatesItsSha256AndABadKeyPublishesNothing) {
    TempDir dir;
    const fs::path file = dir.Path() / "Setup.exe";
    WriteFile(file, "payload");
    const fs::path out = dir.Path() / "www";
    int status = -1;
    std::string output = Publish("--out " + ShellQuote(out.string()) +
                                     " --sku S --version 1.0 --base-url http://h " + ShellQuote(file.string()),
                                 &status);
    ASSERT_EQ(status, 0) << output;
    const auto item = PublishedItem(out, "S");
    EXPECT_EQ(item.get<std::string>("sha256"), ReleaseSigner::Sha256Hex("payload"));
    EXPECT_FALSE(item.get_optional<std::string>("signature"));

    // An RSA key is no release key: the run fails before an answer is written.
    const fs::path rsa = dir.Path() / "rsa.pem";
    output = Command("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out " + ShellQuote(rsa.string()),
                 &status);
    ASSERT_EQ(status, 0) << output;
    const fs::path out2 = dir.Path() / "www2";
    output = Publish("--out " + ShellQuote(out2.string()) + " --sku S --version 1.0 --base-url http://h --sign " +
                         ShellQuote(rsa.string()) + " " + ShellQuote(file.string()),
                     &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(output.find("not an Ed25519 key"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(out2 / "api/resources/soft/S/windows/latest"));
}
