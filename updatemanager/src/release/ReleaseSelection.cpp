#include "release/ReleaseSelection.h"

#include <openssl/evp.h>

#include <cstdio>

#include "release/Version.h"

namespace Velmora::UpdateManager {
namespace {

using Reason = ReleaseSelection::Reason;

// The version as a number; nothing when it does not read (or reads as no version at all).
std::optional<std::uint64_t> ReadVersion(const std::optional<std::string>& text) {
    return text ? TryParseVersion(*text) : std::nullopt;
}

bool IsLeapYear(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(std::int64_t year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Reads the fixed-width fields of an RFC 3339 time, left to right.
class TimeText {
public:
    explicit TimeText(const std::string& text) : m_text(text) {}

    bool Number(int digits, int& value) {
        value = 0;
        for (int i = 0; i < digits; ++i, ++m_pos) {
            if (m_pos >= m_text.size() || m_text[m_pos] < '0' || m_text[m_pos] > '9') return false;
            value = value * 10 + (m_text[m_pos] - '0');
        }
        return true;
    }
    bool Take(char a, char b = '\0') {
        if (m_pos >= m_text.size() || (m_text[m_pos] != a && (b == '\0' || m_text[m_pos] != b))) return false;
        ++m_pos;
        return true;
    }
    bool AtDigit() const { return m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9'; }
    void Skip() { ++m_pos; }
    bool AtEnd() const { return m_pos == m_text.size(); }

private:
    const std::string& m_text;
    std::size_t m_pos = 0;
};

}  // namespace

ReleaseSelection::Decision ReleaseSelection::Select(const std::optional<ReleaseOffer>& offer, const Machine& machine,
                                                    const ReleaseSignature& keys) {
    Decision decision;
    // Channel: the channel's answer offers a release of this product, with a version that reads.
    const std::optional<std::uint64_t> offered = offer ? ReadVersion(offer->version) : std::nullopt;
    if (!offered) return decision;

    if (keys.Required()) {
        if (!keys.Accepts(*offer, machine.productSku)) {
            decision.reason = Reason::SignatureInvalid;
            return decision;
        }
        decision.signedRelease = true;
    }

    if (offer->expires) {
        const std::optional<std::int64_t> expires = ParseTime(*offer->expires);
        decision.expiryUnreadable = !expires;
        if (!expires || machine.now >= *expires) {
            decision.reason = Reason::Expired;
            return decision;
        }
    }

    const std::optional<std::uint64_t> installed = ReadVersion(machine.installedVersion);
    const std::optional<std::uint64_t> recorded = ReadVersion(machine.recordedVersion);
    if (recorded && *offered < *recorded) {
        // A product that says it has this release or a later one is simply up to date.
        if (installed && *offered <= *installed) {
            decision.reason = Reason::UpToDate;
            return decision;
        }
        if (!machine.allowDowngrade) {
            decision.reason = Reason::DowngradeRefused;
            return decision;
        }
        decision.downgradeAllowed = true;
    }

    // A version that did not start here stays skipped, whatever the floor says: only a newer
    // one is taken.
    for (const std::string& failed : machine.failedVersions) {
        if (TryParseVersion(failed) == offered) {
            decision.reason = Reason::FailedToStart;
            return decision;
        }
    }

    if (offer->rollout) {
        const std::optional<int> percent = ParseRollout(*offer->rollout);
        // A rollout the updater cannot read offers the release to no one rather than to everyone.
        decision.rolloutUnreadable = !percent;
        decision.rollout = percent.value_or(0);
    }
    if (RolloutBucket(machine.cohort, machine.productSku, offer->version) >= decision.rollout) {
        decision.reason = Reason::NotInRollout;
        return decision;
    }

    // The product's own word counts; without it, the release this machine installed last is what
    // it has (unless this run takes an older one on purpose).
    const std::optional<std::uint64_t> current = installed ? installed : decision.downgradeAllowed ? std::nullopt : recorded;
    decision.reason = current && *offered <= *current ? Reason::UpToDate : Reason::Newer;
    return decision;
}

const char* ReleaseSelection::ReasonName(Reason reason) {
    switch (reason) {
        case Reason::Newer:
            return "newer";
        case Reason::UpToDate:
            return "up-to-date";
        case Reason::NotInRollout:
            return "not-in-rollout";
        case Reason::DowngradeRefused:
            return "downgrade-refused";
        case Reason::FailedToStart:
            return "failed-to-start";
        case Reason::Expired:
            return "expired";
        case Reason::SignatureInvalid:
            return "signature-invalid";
        case Reason::NotOffered:
            break;
    }
    return "not-offered";
}

int ReleaseSelection::RolloutBucket(std::uint64_t cohort, const std::string& sku, const std::string& version) {
    char cohortHex[17];
    std::snprintf(cohortHex, sizeof cohortHex, "%016llx", static_cast<unsigned long long>(cohort));
    const std::string text = "updater-rollout-v1\n" + std::string(cohortHex) + "\n" + sku + "\n" + version + "\n";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 8) {
        // No digest, no place in any rollout: the release waits rather than goes everywhere.
        return 99;
    }
    std::uint64_t number = 0;
    for (int i = 0; i < 8; ++i) number = (number << 8) | digest[i];
    return static_cast<int>(number % 100);
}

std::optional<std::int64_t> ReleaseSelection::ParseTime(const std::string& text) {
    TimeText t(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!t.Number(4, year) || !t.Take('-') || !t.Number(2, month) || !t.Take('-') || !t.Number(2, day) ||
        !t.Take('T', 't') || !t.Number(2, hour) || !t.Take(':') || !t.Number(2, minute) || !t.Take(':') ||
        !t.Number(2, second)) {
        return std::nullopt;
    }
    if (t.Take('.')) {
        if (!t.AtDigit()) return std::nullopt;
        while (t.AtDigit()) t.Skip();
    }
    std::int64_t offsetSeconds = 0;
    if (!t.Take('Z', 'z')) {
        int sign = 0;
        if (t.Take('+')) {
            sign = 1;
        } else if (t.Take('-')) {
            sign = -1;
        } else {
            return std::nullopt;
        }
        int offsetHour = 0, offsetMinute = 0;
        if (!t.Number(2, offsetHour) || !t.Take(':') || !t.Number(2, offsetMinute) || offsetHour > 23 ||
            offsetMinute > 59) {
            return std::nullopt;
        }
        offsetSeconds = sign * (offsetHour * 3600 + offsetMinute * 60);
    }
    // A leap second (60) is allowed by the form; it counts as the next minute's first second.
    if (!t.AtEnd() || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 60) {
        return std::nullopt;
    }
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
}

std::optional<int> ReleaseSelection::ParseRollout(const std::string& text) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value > 100) return std::nullopt;
    return value;
}

}  // namespace Velmora::UpdateManager
