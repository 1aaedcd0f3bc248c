// The release signature check on its own (message, strict base64, key list, OpenSSL interplay)
// and the publisher's signing: keys and signatures made by the `openssl` command and by
// tools/publish.py, checked here and by `openssl pkeyutl -verify`.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>

#include "release/ReleaseSelection.h"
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
using Velmora::UpdateManager::ReleaseOffer;
using Velmora::UpdateManager::ReleaseSelection;
using Velmora::UpdateManager::ReleaseSignature;
namespace fs = boost::filesystem;

namespace {

// The added "2>&1" folds the error output into the returned text, so a failed assertion can print
// what the tool complained about and a test can search for the wording of a refusal. The exit
// result comes back through status.
std::string Command(const std::string& command, int* status) {
    return Shell(command + " 2>&1", status);
}

// Only the tool's own path is quoted here. The arguments go to the shell as they stand, so a
// caller passes each path through ShellQuote, and a table row can write '' to hand over an empty
// value.
std::string Publish(const std::string& arguments, int* status) {
    return Command("python3 " + ShellQuote(PUBLISH_TOOL) + " " + arguments, status);
}

// The one item of a published resources answer.
boost::property_tree::ptree PublishedItem(const fs::path& out, const std::string& sku) {
    // The publisher's output tree mirrors the request path, so the answer is a file named "latest"
    // without an extension. A release published to a channel has the channel's name in that place
    // and is not found by this helper.
    std::istringstream in(ReadFile(out / "api/resources/soft" / sku / "windows/latest"));
    boost::property_tree::ptree answer;
    boost::property_tree::read_json(in, answer);
    // A JSON array becomes a tree whose children have empty names, so the first element is reached
    // with front() and its object is the second half of the pair. Callers assert that the
    // publisher succeeded first, because this needs a "resources" array with an element in it.
    return answer.get_child("resources").front().second;
}

}  // namespace

// The size is above 4,294,967,296 on purpose of the check: cut to 32 bits, 5000000000 would be
// written as 705032704 and the text would differ. The last line ends with a line feed too, and
// that byte is part of what is signed.
TEST(ReleaseSignature, MessageIsTheFiveLinesThePublisherSigns) {
    EXPECT_EQ(ReleaseSignature::Message("ABC-123", "2.1.0.7", 5000000000, std::string(64, 'a')),
              "updater-release-v1\nproduct_sku=ABC-123\nversion=2.1.0.7\nsize=5000000000\nsha256=" +
                  std::string(64, 'a') + "\n");
}

// Passing an expiry changes two things: the first line names v2 instead of v1, and an expires line
// follows the digest. A text with an expiry and one without therefore differ from their first line
// on.
TEST(ReleaseSignature, MessageOfAReleaseThatExpiresIsTheVersionTwoText) {
    EXPECT_EQ(ReleaseSignature::Message("ABC-123", "2.1.0.7", 4096, std::string(64, 'a'), "2027-01-31T00:00:00Z"),
              "updater-release-v2\nproduct_sku=ABC-123\nversion=2.1.0.7\nsize=4096\nsha256=" + std::string(64, 'a') +
                  "\nexpires=2027-01-31T00:00:00Z\n");
}

TEST(ReleaseSignature, Base64IsDecodedOnlyInItsOneStrictSpelling) {
    // Each group of four characters must have one possible spelling. In "QQ==" the second Q is
    // 010000: its top two bits complete the byte 0x41 and the other four are zero. In "QR==" the R
    // is 010001, which would give the same byte with a stray bit set, so it is refused. "Q==="
    // carries only six bits, less than a byte. Empty text gives no value rather than zero bytes.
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
    // Comparing the optionals checks both whether a value came back and its bytes. The quotes in
    // the failure text make leading or trailing white space visible.
    for (const auto& c : cases) {
        EXPECT_EQ(ReleaseSignature::DecodeBase64(c.text), c.bytes) << "'" << c.text << "'";
    }
}

// Required and KeyCount answer different questions. An entry that is not empty but cannot be used
// as a key still sets Required while adding nothing to KeyCount, so a mistyped setting makes every
// signature fail instead of turning the check off.
TEST(ReleaseSignature, KeyListTakesKeysBetweenSemicolonsAndADamagedOneStillRequiresSignatures) {
    const ReleaseSigner a;
    const ReleaseSigner b;
    const std::string message = ReleaseSignature::Message("S", "1", 1, std::string(64, '0'));
    // The "other key only" row depends on the two signers holding different keys. The "16 bytes"
    // row is valid base64 of the wrong length, since an Ed25519 public key has 32 bytes, so
    // decoding alone does not make an entry a key.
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
        // The signature is always a good one by the first signer, so the outcome depends on the
        // list alone. With no keys Verify answers false as well, which is why Required has to tell
        // "no signature wanted" from "signature refused".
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
    // Ed25519 signs the message itself, not a digest made beforehand, and -rawin tells pkeyutl to
    // treat the input file that way. The file must hold exactly the bytes later passed to Verify.
    output = Command("openssl pkeyutl -sign -rawin -inkey " + ShellQuote(key.string()) + " -in " +
                     ShellQuote(message.string()) + " -out " + ShellQuote(signature.string()),
                 &status);
    ASSERT_EQ(status, 0) << output;

    // The signer is opened on the key file that openssl wrote, and only its public half goes into
    // the key list.
    const ReleaseSignature keys(ReleaseSigner(key.string()).PublicKeyBase64());
    // The command writes the signature as raw bytes, while Verify takes base64 text.
    const std::string signatureBase64 = ReleaseSigner::Base64(ReadFile(signature));
    EXPECT_TRUE(keys.Verify(text, signatureBase64));
    // One more line feed is enough to fail, so the text is not trimmed before the check. The next
    // case changes only the size, from 77 to 78.
    EXPECT_FALSE(keys.Verify(text + "\n", signatureBase64));
    EXPECT_FALSE(keys.Verify(ReleaseSignature::Message("ABC-123", "3.0", 78, ReleaseSigner::Sha256Hex("x")),
                             signatureBase64));
}

TEST(ReleasePublisher, NewKeyIsPrivateNeverReplacesAFileAndPrintsTheBuildSettingForm) {
    TempDir dir;
    const fs::path key = dir.Path() / "release-key.pem";
    int status = -1;
    // Shell is called directly here because Publish would mix error output into the text, and this
    // text is compared with the key as a whole further down.
    const std::string publicKey = Shell("python3 " + ShellQuote(PUBLISH_TOOL) + " --new-key " +
                                            ShellQuote(key.string()),
                                        &status);
    ASSERT_EQ(status, 0) << publicKey;
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the nine permission bits, so a single bit for
    // group or others fails the comparison.
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "the private key is readable by its owner only";
    EXPECT_EQ(publicKey, ReleaseSigner(key.string()).PublicKeyBase64());
    // The printed text is used as a key list without any conversion, which shows it can be pasted
    // into the setting as it is.
    EXPECT_EQ(ReleaseSignature(publicKey).KeyCount(), 1u);

    // The contents are kept from before the second run, so a run that reports a refusal but has
    // already emptied or rewritten the file is caught.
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
    // The output doubles as the key list for the last check of this test. Since Publish includes
    // error output, this relies on the run printing nothing but the key.
    const std::string publicKey = Publish("--new-key " + ShellQuote(key.string()), &status);
    ASSERT_EQ(status, 0) << publicKey;
    // This makes 70,003 bytes, more than one block of 65,536, so a digest taken over only a first
    // block of that size would not match.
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
    // The message is rebuilt from the published digest and the real file size, both checked above.
    // A signature that verifies over it therefore covers what the answer states.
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
    // The member must be absent altogether; an empty signature would still be found here and fail
    // the test.
    EXPECT_FALSE(item.get_optional<std::string>("signature"));

    // An RSA key is no release key: the run fails before an answer is written.
    const fs::path rsa = dir.Path() / "rsa.pem";
    output = Command("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out " + ShellQuote(rsa.string()),
                 &status);
    ASSERT_EQ(status, 0) << output;
    // A second output directory is needed because the first already holds an answer for the same
    // product, which would defeat the check that none was written.
    const fs::path out2 = dir.Path() / "www2";
    output = Publish("--out " + ShellQuote(out2.string()) + " --sku S --version 1.0 --base-url http://h --sign " +
                         ShellQuote(rsa.string()) + " " + ShellQuote(file.string()),
                     &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(output.find("not an Ed25519 key"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(out2 / "api/resources/soft/S/windows/latest"));
}

TEST(ReleasePublisher, ReleaseThatExpiresIsSignedOverTheVersionTwoTextAndGoesToItsChannel) {
    TempDir dir;
    const fs::path key = dir.Path() / "key.pem";
    int status = -1;
    const std::string publicKey = Publish("--new-key " + ShellQuote(key.string()), &status);
    ASSERT_EQ(status, 0) << publicKey;
    const fs::path file = dir.Path() / "Setup.exe";
    WriteFile(file, "payload");
    const fs::path out = dir.Path() / "www";
    // The publisher reads the clock somewhere between the two times taken around the run, so they
    // bound the expiry without the test knowing the exact second.
    const std::int64_t before = std::time(nullptr);
    const std::string output = Publish("--out " + ShellQuote(out.string()) +
                                           " --sku ABC-123 --version 2.1 --base-url http://h --channel beta"
                                           " --rollout 25 --expires 30 --sign " +
                                           ShellQuote(key.string()) + " " + ShellQuote(file.string()),
                                       &status);
    ASSERT_EQ(status, 0) << output;
    const std::int64_t after = std::time(nullptr);
    EXPECT_FALSE(fs::exists(out / "api/resources/soft/ABC-123/windows/latest")) << "only the channel's answer";
    const std::string answer = ReadFile(out / "api/resources/soft/ABC-123/windows/beta");
    // The raw text is searched because property_tree keeps each value as a string and could not
    // tell 25 from "25". The match includes the single space after the colon.
    EXPECT_NE(answer.find("\"rollout\": 25"), std::string::npos) << "a number, as JSON:\n" << answer;

    std::istringstream in(answer);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    const boost::property_tree::ptree item = tree.get_child("resources").front().second;
    const std::string expires = item.get<std::string>("expires");
    // Twenty characters is the length of a form such as 2027-01-31T00:00:00Z, which leaves no room
    // for a fraction or a numeric offset.
    EXPECT_EQ(expires.size(), 20u) << expires;
    EXPECT_EQ(expires.back(), 'Z') << expires;
    const std::optional<std::int64_t> when = ReleaseSelection::ParseTime(expires);
    ASSERT_TRUE(when) << expires;
    // Thirty days are 2,592,000 seconds. The lower bound gives one second of slack for dropped
    // fractions, and the upper bound counts from after the run.
    EXPECT_GE(*when, before + 30 * 86400 - 1);
    EXPECT_LE(*when, after + 30 * 86400);

    ReleaseOffer offer;
    offer.sku = "ABC-123";
    offer.version = "2.1";
    // This is the length of "payload"; the size is part of the signed text, so it must change
    // together with the file contents.
    offer.size = 7;
    offer.sha256 = item.get<std::string>("sha256");
    offer.signature = item.get<std::string>("signature");
    offer.expires = expires;
    const ReleaseSignature keys(publicKey);
    EXPECT_TRUE(keys.Accepts(offer, "ABC-123"));
    // Everything else in the offer stays the same, so the refusal shows that an expiry cannot be
    // removed from an answer without spoiling its signature.
    offer.expires.reset();
    EXPECT_FALSE(keys.Accepts(offer, "ABC-123")) << "the expiry is part of what is signed";

    // A time is written in UTC, to the second.
    const fs::path out2 = dir.Path() / "www2";
    // Two hours are taken off for the offset, giving 03:00:00, and the .75 is dropped, not rounded
    // up to 03:00:01. The publisher refuses times that are not in the future, so the date has to
    // lie ahead of the clock when the test runs.
    const std::string second = Publish("--out " + ShellQuote(out2.string()) + " --sku S --version 1.0" +
                                           " --base-url http://h --expires 2030-01-01T05:00:00.75+02:00 " +
                                           ShellQuote(file.string()),
                                       &status);
    ASSERT_EQ(status, 0) << second;
    EXPECT_EQ(PublishedItem(out2, "S").get<std::string>("expires"), "2030-01-01T03:00:00Z");
}

TEST(ReleasePublisher, PolicyValuesItCannotTakePublishNothing) {
    TempDir dir;
    const fs::path file = dir.Path() / "Setup.exe";
    WriteFile(file, "payload");
    // Several rows sit just past a limit: 101 percent, a channel name of 33 characters where 32
    // are allowed, and zero days, which gives the present moment and so is not in the future. The
    // date without a time of day is refused for its form, not its value.
    const struct {
        const char* options;
        const char* message;
    } cases[] = {
        {"--rollout 101", "must be a whole percentage from 0 to 100"},
        {"--rollout half", "must be a whole percentage from 0 to 100"},
        {"--rollout 12.5", "must be a whole percentage from 0 to 100"},
        {"--expires 2020-01-01T00:00:00Z", "is not in the future"},
        {"--expires 0", "is not in the future"},
        {"--expires tomorrow", "must be a number of days or an RFC 3339 time"},
        {"--expires 2030-01-01", "must be a number of days or an RFC 3339 time"},
        {"--channel Beta", "must be 1 to 32 of a-z"},
        {"--channel ..", "must be 1 to 32 of a-z"},
        {"--channel ''", "must be 1 to 32 of a-z"},
        {"--channel a/b", "must be 1 to 32 of a-z"},
        {"--channel 123456789012345678901234567890123", "must be 1 to 32 of a-z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // The rows share one output directory. Since each run must leave it uncreated, its
        // existence after a row means something was written, and one failing row makes the later
        // ones fail as well.
        const fs::path out = dir.Path() / "www";
        int status = -1;
        const std::string output = Publish("--out " + ShellQuote(out.string()) + " --sku S --version 1.0" +
                                               " --base-url http://h " + c.options + " " + ShellQuote(file.string()),
                                           &status);
        EXPECT_NE(status, 0) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        EXPECT_FALSE(fs::exists(out)) << "nothing written";
    }
}
