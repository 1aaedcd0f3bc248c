// The release policy's one decision: a table of offers and machines (an injected clock and
// cohort, real Ed25519 signatures) against the reason it gives, in the order channel ->
// signature -> expiry -> downgrade -> failed to start -> rollout -> newer; the rollout hash
// against the `openssl` command's SHA-256 of the documented text; and the RFC 3339 times and
// rollout figures it reads.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "release/ReleaseSelection.h"
#include "release/ReleaseSignature.h"
#include "support/ReleaseSigner.h"
#include "support/UpdaterProcess.h"

using namespace Velmora::UpdateManager;
using Velmora::TestSupport::ReleaseSigner;
using Velmora::TestSupport::Shell;
using Velmora::TestSupport::ShellQuote;
using Reason = ReleaseSelection::Reason;

namespace {

// Offer, machine, signed message and rollout hash share this SKU, so no row is refused because the
// products differ.
const char* const kSku = "ABC-123";
const std::int64_t kNow = 1801353600;  // 2027-01-31T00:00:00Z
// One hour after kNow, so an offer that carries it is still in time and a refusal in the signature
// rows comes from the signature.
const char* const kSignedExpiry = "2027-01-31T01:00:00Z";

// How the offer is signed, with a key built into the program.
enum class Signing {
    NoKeys,          // the program has no release keys: nothing is checked
    AsOffered,       // a valid signature of the offer as it stands (version 2 when it expires)
    Missing,         // keys built in, no signature
    ExpiryChanged,   // signed with kSignedExpiry, offered with another expiry
    ExpiryRemoved,   // signed with kSignedExpiry, offered without one
    ExpiryAdded,     // signed without an expiry (version 1), offered with one
};

struct Case {
    const char* what;
    // Unreadable texts such as "2.x" do go into an offer; only the empty text leaves the offer out
    // altogether.
    std::string version;  // "": nothing offered
    std::optional<std::string> expires;
    std::optional<std::string> rollout;
    Signing signing;
    // What --installed-version says; without a value the product gave no version.
    std::optional<std::string> installed;
    // What the installed-version record holds; without a value there is no record.
    std::optional<std::string> recorded;
    bool allowDowngrade;
    int bucket;  // the cohort's place in the release's rollout (0-99)
    std::int64_t now;
    Reason reason;
    // Expected to be set only where --allow-downgrade lifted a refusal, not wherever the option
    // was given.
    bool downgradeAllowed = false;
    bool unreadable = false;  // the expiry or the rollout could not be read
};

// A cohort whose place in the rollout of `version` is `bucket`.
std::uint64_t CohortAt(int bucket, const std::string& version) {
    // Tries 1, 2, 3 and so on until the hash gives the wanted place, which takes about a hundred
    // attempts on average. The place must lie between 0 and 99, or the loop would not end.
    for (std::uint64_t cohort = 1;; ++cohort) {
        if (ReleaseSelection::RolloutBucket(cohort, kSku, version) == bucket) return cohort;
    }
}

}  // namespace

// Each row is turned into an offer and a machine, passed to Select once and compared with the
// expected reason and flags. Rows that would fail at two steps fix the order between them.
TEST(ReleaseSelection, EachReasonComesFromItsStepInOrder) {
    const ReleaseSigner signer;
    const ReleaseSignature keys(signer.PublicKeyBase64());
    const ReleaseSignature noKeys("");
    // Select receives only this figure and no installer file, so the hashed text does not matter
    // as long as the offer and the signed message carry the same hash.
    const std::string sha = ReleaseSigner::Sha256Hex("installer");
    const std::optional<std::string> none;
    const std::string past = "2027-01-30T23:59:59Z";  // one second before kNow
    const std::string hourAhead = "2027-01-31T01:00:00Z";
    using S = Signing;
    // The record refuses a release only if the product would otherwise take it. With 2.0 installed
    // and 2.4 recorded, 2.2 is newer than 2.0 but below 2.4 and is refused, while 1.9 is simply up
    // to date. If the product names no version, the record takes its place: 2.4 against a recorded
    // 2.4 is up to date. In the rollout rows, 50 lets in places 0 to 49, so place 49 gets the
    // release and place 50 does not. An expiry equal to the current second already counts as
    // expired.
    const Case cases[] = {
        // Channel: is there a release to go by?
        {"nothing offered", "", none, none, S::NoKeys, none, none, false, 0, kNow, Reason::NotOffered},
        {"unreadable version", "2.x", none, none, S::NoKeys, none, none, false, 0, kNow, Reason::NotOffered},
        {"one-part version reads as none", "3", none, none, S::NoKeys, none, none, false, 0, kNow,
         Reason::NotOffered},
        // Read by the rule --installed-version follows, nothing looser: a sign would wrap to
        // 65535 and refuse every later release, a fifth part would be dropped and its digits kept
        // in the record.
        {"a signed part", "-1.0", none, none, S::NoKeys, none, none, false, 0, kNow, Reason::NotOffered},
        {"a plus sign", "+2.1", none, none, S::NoKeys, none, none, false, 0, kNow, Reason::NotOffered},
        {"a blank", "2.1 ", none, none, S::NoKeys, none, none, false, 0, kNow, Reason::NotOffered},
        {"a part past 65535", "65536.0", none, none, S::NoKeys, none, none, false, 0, kNow, Reason::NotOffered},
        {"five parts", "1.2.3.4.5", none, none, S::NoKeys, none, none, false, 0, kNow, Reason::NotOffered},
        {"a fifth part of 5000 digits", "6.0.0.0." + std::string(5000, '7'), none, none, S::NoKeys, none, none, false,
         0, kNow, Reason::NotOffered},
        {"six digits", "000001.0", none, none, S::NoKeys, none, none, false, 0, kNow, Reason::NotOffered},
        // Newer than the product's version.
        {"no installed version: any release is newer", "2.1", none, none, S::NoKeys, none, none, false, 0, kNow,
         Reason::Newer},
        {"equal versions", "2.1", none, none, S::NoKeys, std::string("2.1"), none, false, 0, kNow,
         Reason::UpToDate},
        {"equal versions written longer", "2.1.0.0", none, none, S::NoKeys, std::string("2.1"), none, false, 0, kNow,
         Reason::UpToDate},
        {"2.10 is newer than 2.9", "2.10", none, none, S::NoKeys, std::string("2.9"), none, false, 0, kNow,
         Reason::Newer},
        {"2.9 is older than 2.10: up to date, not an error", "2.9", none, none, S::NoKeys, std::string("2.10"), none,
         false, 0, kNow, Reason::UpToDate},
        // Downgrade: the record is the floor.
        {"record above --installed-version, release between them", "2.2", none, none, S::NoKeys,
         std::string("2.0"), std::string("2.4"), false, 0, kNow, Reason::DowngradeRefused},
        {"the same with --allow-downgrade", "2.2", none, none, S::NoKeys, std::string("2.0"), std::string("2.4"),
         true, 0, kNow, Reason::Newer, true},
        {"record above, release not newer than --installed-version", "1.9", none, none, S::NoKeys,
         std::string("2.0"), std::string("2.4"), false, 0, kNow, Reason::UpToDate},
        {"no version given, release below the record", "2.2", none, none, S::NoKeys, none, std::string("2.4"), false,
         0, kNow, Reason::DowngradeRefused},
        // Without the product's word the record is the installed version.
        {"no version given, release equal to the record: up to date", "2.4", none, none, S::NoKeys, none,
         std::string("2.4"), false, 0, kNow, Reason::UpToDate},
        {"no version given, release equal to the record written longer", "2.4.0.0", none, none, S::NoKeys, none,
         std::string("2.4"), false, 0, kNow, Reason::UpToDate},
        {"no version given, release above the record", "2.5", none, none, S::NoKeys, none, std::string("2.4"), false,
         0, kNow, Reason::Newer},
        {"no version given, release below the record, --allow-downgrade", "2.2", none, none, S::NoKeys, none,
         std::string("2.4"), true, 0, kNow, Reason::Newer, true},
        {"no version given, release equal to the record, --allow-downgrade", "2.4", none, none, S::NoKeys, none,
         std::string("2.4"), true, 0, kNow, Reason::UpToDate},
        {"the product's word wins over the record", "2.4", none, none, S::NoKeys, std::string("2.3"),
         std::string("2.4"), false, 0, kNow, Reason::Newer},
        {"the record is not a rollout's way round", "2.5", none, std::string("10"), S::NoKeys, none,
         std::string("2.4"), false, 50, kNow, Reason::NotInRollout},
        // Rollout.
        {"rollout 0", "2.1", none, std::string("0"), S::NoKeys, none, none, false, 0, kNow, Reason::NotInRollout},
        {"rollout 100", "2.1", none, std::string("100"), S::NoKeys, none, none, false, 99, kNow, Reason::Newer},
        {"no rollout: everyone", "2.1", none, none, S::NoKeys, none, none, false, 99, kNow, Reason::Newer},
        {"rollout 50, place 49", "2.1", none, std::string("50"), S::NoKeys, none, none, false, 49, kNow,
         Reason::Newer},
        {"rollout 50, place 50", "2.1", none, std::string("50"), S::NoKeys, none, none, false, 50, kNow,
         Reason::NotInRollout},
        {"rollout in, but not newer", "2.1", none, std::string("50"), S::NoKeys, std::string("2.1"), none, false, 10,
         kNow, Reason::UpToDate},
        {"rollout comes before newer", "2.1", none, std::string("10"), S::NoKeys, std::string("2.1"), none, false,
         50, kNow, Reason::NotInRollout},
        {"rollout as a word", "2.1", none, std::string("half"), S::NoKeys, none, none, false, 0, kNow,
         Reason::NotInRollout, false, true},
        {"rollout above 100", "2.1", none, std::string("150"), S::NoKeys, none, none, false, 0, kNow,
         Reason::NotInRollout, false, true},
        {"rollout negative", "2.1", none, std::string("-5"), S::NoKeys, none, none, false, 0, kNow,
         Reason::NotInRollout, false, true},
        {"rollout with a fraction", "2.1", none, std::string("12.5"), S::NoKeys, none, none, false, 0, kNow,
         Reason::NotInRollout, false, true},
        // Expiry.
        {"expired one second ago", "2.1", past, none, S::NoKeys, none, none, false, 0, kNow, Reason::Expired},
        {"expires this very second", "2.1", std::string("2027-01-31T00:00:00Z"), none, S::NoKeys, none, none, false,
         0, kNow, Reason::Expired},
        {"expires in an hour", "2.1", hourAhead, none, S::NoKeys, none, none, false, 0, kNow, Reason::Newer},
        {"expires in an hour, written with an offset", "2.1", std::string("2027-01-31T03:00:00+02:00"), none,
         S::NoKeys, none, none, false, 0, kNow, Reason::Newer},
        {"expiry unreadable", "2.1", std::string("next tuesday"), none, S::NoKeys, none, none, false, 0, kNow,
         Reason::Expired, false, true},
        {"expiry comes before the downgrade", "2.2", past, none, S::NoKeys, none, std::string("2.4"), false, 0, kNow,
         Reason::Expired},
        // Signature, with keys built in.
        {"signed, version-1 text", "2.1", none, none, S::AsOffered, none, none, false, 0, kNow, Reason::Newer},
        {"signed, version-2 text with its expiry", "2.1", std::string(kSignedExpiry), none, S::AsOffered, none, none,
         false, 0, kNow, Reason::Newer},
        {"no signature", "2.1", none, none, S::Missing, none, none, false, 0, kNow, Reason::SignatureInvalid},
        {"version-2 item whose expiry was changed", "2.1", std::string("2099-01-01T00:00:00Z"), none,
         S::ExpiryChanged, none, none, false, 0, kNow, Reason::SignatureInvalid},
        {"version-2 item whose expiry was removed", "2.1", none, none, S::ExpiryRemoved, none, none, false, 0, kNow,
         Reason::SignatureInvalid},
        {"version-1 item given an expiry", "2.1", std::string(kSignedExpiry), none, S::ExpiryAdded, none, none, false,
         0, kNow, Reason::SignatureInvalid},
        {"signed, expired", "2.1", past, none, S::AsOffered, none, none, false, 0, kNow, Reason::Expired},
        {"signature comes before the expiry", "2.1", past, none, S::Missing, none, none, false, 0, kNow,
         Reason::SignatureInvalid},
        {"signature comes before the downgrade", "2.2", none, none, S::Missing, none, std::string("2.4"), false, 0,
         kNow, Reason::SignatureInvalid},
        {"rollout need not be signed", "2.1", none, std::string("100"), S::AsOffered, none, none, false, 0, kNow,
         Reason::Newer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stays empty for the row with no version, which stands for a channel that offers nothing.
        std::optional<ReleaseOffer> offer;
        if (!c.version.empty()) {
            ReleaseOffer o;
            o.sku = kSku;
            o.version = c.version;
            o.size = 4096;
            o.sha256 = sha;
            o.expires = c.expires;
            o.rollout = c.rollout;
            // Signs the SKU, version, size, hash and the given expiry. The size must equal o.size
            // above, or the valid rows would fail. The rollout is not part of the message, so it
            // can be changed without signing again.
            const auto signedWith = [&](const std::optional<std::string>& expires) {
                return signer.Sign(ReleaseSignature::Message(kSku, c.version, 4096, sha, expires));
            };
            switch (c.signing) {
                // Neither case sets a signature. They differ only in the keys passed to Select
                // further down, which decide whether its absence matters.
                case Signing::NoKeys:
                case Signing::Missing:
                    break;
                case Signing::AsOffered:
                    o.signature = signedWith(c.expires);
                    break;
                // Both cases sign the same expiry. What the row itself offers, another date or
                // none, makes the difference to the signed text.
                case Signing::ExpiryChanged:
                case Signing::ExpiryRemoved:
                    o.signature = signedWith(std::string(kSignedExpiry));
                    break;
                // Signed as if there were no expiry, while the offer carries one, so the text to
                // be verified is no longer the text that was signed.
                case Signing::ExpiryAdded:
                    o.signature = signedWith(std::nullopt);
                    break;
            }
            offer = o;
        }
        ReleaseSelection::Machine machine;
        machine.productSku = kSku;
        machine.installedVersion = c.installed;
        machine.recordedVersion = c.recorded;
        machine.allowDowngrade = c.allowDowngrade;
        // The hash takes the version as written, so the cohort must be sought for the very text
        // that is offered. It works for unreadable versions too, since they are only hashed here.
        machine.cohort = CohortAt(c.bucket, c.version);
        machine.now = c.now;

        const bool withKeys = c.signing != Signing::NoKeys;
        const ReleaseSelection::Decision decision =
            ReleaseSelection::Select(offer, machine, withKeys ? keys : noKeys);
        // Comparing names instead of enum values makes a failure readable, and the std::string
        // makes it a comparison of text, not of pointers.
        EXPECT_EQ(ReleaseSelection::ReasonName(decision.reason), std::string(ReleaseSelection::ReasonName(c.reason)));
        EXPECT_EQ(decision.Update(), c.reason == Reason::Newer);
        EXPECT_EQ(decision.downgradeAllowed, c.downgradeAllowed);
        // The flags share one expectation because no row has both an unreadable expiry and an
        // unreadable rollout.
        EXPECT_EQ(decision.expiryUnreadable || decision.rolloutUnreadable, c.unreadable);
        // The flag tells that a signature was verified, not that the release is taken: a signed
        // offer that has expired still reports true. Without keys it stays false even when the
        // release is newer.
        const bool signatureChecked = withKeys && c.reason != Reason::SignatureInvalid && c.reason != Reason::NotOffered;
        EXPECT_EQ(decision.signedRelease, signatureChecked);
    }
}

// A failed version is matched by equality, not by order: 1.5 is below both failed versions and is
// still taken when 1.0 is installed.
TEST(ReleaseSelection, AVersionThatDidNotStartHereIsSkippedUntilANewerOneIsOffered) {
    const ReleaseSignature noKeys("");
    // The second entry is written with four parts and one row offers it as "2.2", so a comparison
    // of the texts would miss it.
    const std::vector<std::string> failed = {"2.0", "2.2.0.0"};
    const std::optional<std::string> none;
    // In the --allow-downgrade row the option gets 2.0 past the recorded 2.2, and the failed list
    // still stops it. In the downgrade row 2.0 is both below the recorded 2.1 and on the failed
    // list, and the earlier step gives the reason.
    const struct {
        const char* what;
        std::string version;
        std::optional<std::string> installed;
        std::optional<std::string> recorded;
        bool allowDowngrade;
        std::optional<std::string> rollout;
        Reason reason;
    } cases[] = {
        {"the failed version again", "2.0", none, std::string("1.0"), false, none, Reason::FailedToStart},
        {"the failed version written longer", "2.2", none, std::string("1.0"), false, none, Reason::FailedToStart},
        {"--allow-downgrade does not lift it", "2.0", std::string("1.0"), std::string("2.2"), true, none,
         Reason::FailedToStart},
        {"a newer version is taken as usual", "2.1", std::string("1.0"), std::string("1.0"), false, none,
         Reason::Newer},
        {"an older one than a failed one is no failed one", "1.5", std::string("1.0"), std::string("1.0"), false,
         none, Reason::Newer},
        {"the downgrade refusal comes first", "2.0", none, std::string("2.1"), false, none,
         Reason::DowngradeRefused},
        {"before the rollout", "2.0", none, none, false, std::string("0"), Reason::FailedToStart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReleaseOffer offer;
        offer.sku = kSku;
        offer.version = c.version;
        // No hash and no signature are filled in, as the program in this test has no release keys
        // to check them with.
        offer.size = 4096;
        offer.rollout = c.rollout;
        ReleaseSelection::Machine machine;
        machine.productSku = kSku;
        machine.installedVersion = c.installed;
        machine.recordedVersion = c.recorded;
        machine.allowDowngrade = c.allowDowngrade;
        machine.failedVersions = failed;
        // Place 0 is inside every rollout above 0, so only the row with rollout "0" could be held
        // back there, and that row must stop at the failed version first.
        machine.cohort = CohortAt(0, c.version);
        machine.now = kNow;
        const ReleaseSelection::Decision decision = ReleaseSelection::Select(offer, machine, noKeys);
        EXPECT_EQ(ReleaseSelection::ReasonName(decision.reason), std::string(ReleaseSelection::ReasonName(c.reason)));
        // Catches a row that expects a refusal but would still lead to an update.
        EXPECT_FALSE(decision.Update() && c.reason != Reason::Newer);
    }
    // The loop compares one name with another and would not notice a renamed reason, so the text
    // itself is fixed here.
    EXPECT_STREQ(ReleaseSelection::ReasonName(Reason::FailedToStart), "failed-to-start");
}

// Works out the place a second time with a separate SHA-256 program. If the hashed text or the
// reduction changed, machines would move to other places in a rollout already under way.
TEST(ReleaseSelection, RolloutPlaceIsTheDocumentedSha256OfCohortSkuAndVersion) {
    // Cohort 0 shows that the number is padded with zeros, and the largest value that all 64 bits
    // are used. The last three rows keep the cohort and change only the version or only the SKU.
    const struct {
        std::uint64_t cohort;
        const char* sku;
        const char* version;
    } cases[] = {
        {0, "ABC-123", "2.1.0.7"},
        {0xffffffffffffffffull, "ABC-123", "2.1.0.7"},
        {0x0123456789abcdefull, "ABC-123", "2.1.0.7"},
        {0x0123456789abcdefull, "ABC-123", "2.1.0.8"},
        {0x0123456789abcdefull, "XYZ", "2.1.0.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sku) + " " + c.version + " " + std::to_string(c.cohort));
        char cohortHex[17];
        std::snprintf(cohortHex, sizeof cohortHex, "%016llx", static_cast<unsigned long long>(c.cohort));
        // Each field ends with a line end, the last one too, so a SKU and a version cannot run
        // together into the text of another pair.
        const std::string text =
            "updater-rollout-v1\n" + std::string(cohortHex) + "\n" + c.sku + "\n" + c.version + "\n";
        int status = -1;
        // printf '%s' passes the text on without adding a line end or interpreting it. With -r the
        // digest comes first on the line, so cut keeps its first 16 hex digits, which are 8 bytes.
        const std::string digest =
            Shell("printf '%s' " + ShellQuote(text) + " | openssl dgst -sha256 -r | cut -c1-16", &status);
        ASSERT_EQ(status, 0) << digest;
        // A pipeline normally reports the status of its last command, here cut, so the length is
        // what shows that openssl really gave a digest.
        ASSERT_EQ(digest.size(), 16u) << digest;
        // Reads the eight bytes with the first as the highest. Sixteen hex digits are the most
        // that 64 bits can hold, so the conversion cannot overflow.
        const std::uint64_t first8 = std::stoull(digest, nullptr, 16);
        // The remainder is taken on the unsigned number and only then narrowed to int; the other
        // way round, a large value could turn negative. A value of 255, for example, gives place
        // 55.
        EXPECT_EQ(ReleaseSelection::RolloutBucket(c.cohort, c.sku, c.version), static_cast<int>(first8 % 100));
    }
}

TEST(ReleaseSelection, TimesAreReadInRfc3339FormOnly) {
    // An offset is subtracted to get UTC: 02:00 at +02:00 and 22:30 the evening before at -01:30
    // are both midnight on the 31st. A fraction is dropped, not rounded, so .999 stays in the same
    // second. Second 60 counts as the first second of the next day. 2000 has a 29 February and
    // 2100 has none, by the Gregorian rule for centuries. An offset without its colon is refused,
    // and so is a blank after the Z.
    const struct {
        const char* text;
        std::optional<std::int64_t> seconds;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59Z", -1},
        {"2027-01-31T00:00:00Z", 1801353600},
        {"2027-01-31t00:00:00z", 1801353600},
        {"2027-01-31T02:00:00+02:00", 1801353600},
        {"2027-01-30T22:30:00-01:30", 1801353600},
        {"2027-01-31T00:00:00.999Z", 1801353600},
        {"2000-02-29T12:00:00Z", 951825600},
        {"2100-03-01T00:00:00Z", 4107542400},
        {"1600-01-01T00:00:00Z", -11676096000},
        {"2016-12-31T23:59:60Z", 1483228800},  // a leap second
        {"2027-01-31T00:00:00", std::nullopt},
        {"2027-01-31 00:00:00Z", std::nullopt},
        {"2027-01-31", std::nullopt},
        {"2027-1-31T00:00:00Z", std::nullopt},
        {"2100-02-29T00:00:00Z", std::nullopt},
        {"2027-02-30T00:00:00Z", std::nullopt},
        {"2027-13-01T00:00:00Z", std::nullopt},
        {"2027-01-31T24:00:00Z", std::nullopt},
        {"2027-01-31T00:60:00Z", std::nullopt},
        {"2027-01-31T00:00:00.Z", std::nullopt},
        {"2027-01-31T00:00:00+0200", std::nullopt},
        {"2027-01-31T00:00:00Z ", std::nullopt},
        {"+2027-01-31T00:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Compares optionals, so a refused text and a time of 0 are different results; the first
        // row would show a mix-up of the two.
        EXPECT_EQ(ReleaseSelection::ParseTime(c.text), c.seconds);
    }
}

TEST(ReleaseSelection, RolloutIsAWholePercentage) {
    // Digits only, read as decimal: "050" is 50 and not an octal number, while a sign, a blank or
    // a fraction makes the text unreadable. 100 is the highest value accepted, and 101 is refused,
    // not lowered to 100.
    const struct {
        const char* text;
        std::optional<int> percent;
    } cases[] = {
        {"0", 0}, {"7", 7}, {"50", 50}, {"100", 100}, {"050", 50}, {"101", std::nullopt}, {"1000", std::nullopt},
        {"-1", std::nullopt}, {"+5", std::nullopt}, {"5.0", std::nullopt}, {" 5", std::nullopt}, {"", std::nullopt},
        {"true", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An empty result here is not the same as 0 percent. Both keep the machine out of the
        // rollout, but the selection table above expects the unreadable flag only for the former.
        EXPECT_EQ(ReleaseSelection::ParseRollout(c.text), c.percent);
    }
}
