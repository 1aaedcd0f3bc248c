#pragma once
// The release policy: whether this machine takes the release the server offers. One pure step,
// run after the answer is merged and before anything is downloaded, that checks in this order:
// channel (is a readable release offered at all), signature, expiry, downgrade (against the
// installed-version record), failed (a version that did not start here before), rollout, and
// whether it is newer than the installed version (the product's own word, or else the
// installed-version record). The
// clock and the machine's cohort are given, so the same inputs always give the same decision.
// No I/O, no log; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "release/ReleaseOffer.h"
#include "release/ReleaseSignature.h"

namespace Velmora::UpdateManager {

class ReleaseSelection {
public:
    enum class Reason {
        Newer,             // take it
        UpToDate,          // not newer than the installed version (or, without one, the record)
        NotInRollout,      // this machine's turn has not come yet
        DowngradeRefused,  // older than the version this machine already installed
        FailedToStart,     // this version was installed here before and did not start
        Expired,           // past its "expires" time (or that time is unreadable)
        SignatureInvalid,  // release keys are built in and its signature does not check out
        NotOffered,        // no release for the product, or its version is unreadable
    };

    // What this machine knows, and when it asks.
    struct Machine {
        std::string productSku;
        std::optional<std::string> installedVersion;  // the product's own word (--installed-version)
        // The installed-version record: the floor, and the installed version when the product
        // gives none.
        std::optional<std::string> recordedVersion;
        bool allowDowngrade = false;                  // the floor does not hold this time
        std::vector<std::string> failedVersions;      // the failed-version record: never taken again
        std::uint64_t cohort = 0;                     // the machine's rollout cohort
        std::int64_t now = 0;                         // seconds since 1970-01-01T00:00:00Z
    };

    struct Decision {
        Reason reason = Reason::NotOffered;
        bool signedRelease = false;     // its signature checked out under the built-in keys
        bool downgradeAllowed = false;  // older than the record, let through by allowDowngrade
        bool expiryUnreadable = false;  // Expired because "expires" is no RFC 3339 time
        int rollout = 100;              // the percentage that applied
        bool rolloutUnreadable = false;  // "rollout" is no whole number 0-100: taken as 0
        bool Update() const { return reason == Reason::Newer; }
    };

    // Decides on `offer` (nothing: the answer offered no release for the product). `keys`: the
    // keys releases are checked against (ReleaseSignature::Trusted() in the program).
    static Decision Select(const std::optional<ReleaseOffer>& offer, const Machine& machine,
                           const ReleaseSignature& keys);

    // The reason as the check mode writes it: "newer", "up-to-date", "not-in-rollout",
    // "downgrade-refused", "failed-to-start", "expired", "signature-invalid", "not-offered".
    static const char* ReasonName(Reason reason);

    // The machine's place in the rollout of one release, 0-99: SHA-256 of the UTF-8 text
    // "updater-rollout-v1\n<cohort as 16 lower-case hex digits>\n<sku>\n<version>\n", its first
    // 8 bytes read as a big-endian number, modulo 100. The release is taken when it is below the
    // rollout percentage, so a machine that is in at 10 % stays in at 50 %.
    static int RolloutBucket(std::uint64_t cohort, const std::string& sku, const std::string& version);

    // An RFC 3339 time ("2027-01-31T00:00:00Z", any offset, optional fraction) as seconds since
    // 1970-01-01T00:00:00Z (the fraction dropped); nothing when it is not one.
    static std::optional<std::int64_t> ParseTime(const std::string& text);

    // A rollout percentage: a whole decimal number from 0 to 100; nothing otherwise.
    static std::optional<int> ParseRollout(const std::string& text);
};

}  // namespace Velmora::UpdateManager
