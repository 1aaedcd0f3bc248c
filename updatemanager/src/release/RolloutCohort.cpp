/*
 * Gives the machine a random number that stays the same from run to run as long as its file can be
 * kept. Load returns the stored number when ReadCohort can read and parse it; otherwise it tries
 * to store a fresh draw and returns that. Text and Parse are the two directions of one exact file
 * form. Nothing is held in memory between calls.
 */
#include "release/RolloutCohort.h"

#include <cstdio>
#include <optional>
#include <random>

#include "common/Log.h"
#include "platform/FileAccess.h"
#include "platform/PrivateFile.h"

namespace Velmora::UpdateManager {
namespace {

const char* const kChannel = "update_manager";
// Well above the 17 bytes Text writes; Parse tests the exact length.
const std::size_t kMaxCohortBytes = 64;

// The cohort in the file at `path`; nothing (with the reason) when there is none to trust.
std::optional<std::uint64_t> ReadCohort(const std::string& path, Platform::PrivateFileRead& outcome,
                                        std::string& problem) {
    std::string text;
    outcome = Platform::ReadPrivateFile(path, kMaxCohortBytes, text, &problem);
    std::uint64_t cohort = 0;
    if (outcome != Platform::PrivateFileRead::Read) return std::nullopt;
    if (!RolloutCohort::Parse(text, cohort)) {
        // The outcome stays Read here, so Load skips the branch for a missing file and replaces
        // this one.
        problem = path + " holds no cohort";
        return std::nullopt;
    }
    return cohort;
}

}  // namespace

std::uint64_t RolloutCohort::Draw() {
    std::random_device random;
    // Held in 64 bits before the shift, which would push the draw out of a 32-bit type.
    const std::uint64_t high = random();
    return (high << 32) ^ random();
}

std::string RolloutCohort::Text(std::uint64_t cohort) {
    // 16 digits, the line end and the terminating zero. Small numbers are padded: 255 gives
    // "00000000000000ff".
    char text[18];
    std::snprintf(text, sizeof text, "%016llx\n", static_cast<unsigned long long>(cohort));
    return text;
}

bool RolloutCohort::Parse(const std::string& text, std::uint64_t& cohort) {
    if (text.size() != 17 || text[16] != '\n') return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
        if (digit < 0) return false;
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    // Set only once all digits have passed, so a refused text leaves the caller's value alone.
    cohort = value;
    return true;
}

std::uint64_t RolloutCohort::Load(const std::string& stateFolder) {
    const std::string path = stateFolder + "/cohort";
    // Drawn before the file is looked at, so every failure below has a number to return.
    const std::uint64_t drawn = Draw();
    std::string error;
    // The state folder is the updater's own: through a link, or in anyone else's folder, the
    // cohort is neither read nor kept.
    if (Platform::CheckOwnFolder(stateFolder, 1, &error) == Platform::OwnFolderState::Refused) {
        VELMORA_LOG(kChannel, LogWarning, "Rollout cohort cannot be kept (" << error << "); one drawn for this run");
        return drawn;
    }
    Platform::PrivateFileRead outcome = Platform::PrivateFileRead::Missing;
    std::string problem;
    if (const auto cohort = ReadCohort(path, outcome, problem)) return *cohort;

    if (outcome == Platform::PrivateFileRead::Missing) {
        if (!Platform::MakeOwnFolder(stateFolder, 1, &error)) {
            VELMORA_LOG(kChannel, LogWarning, "Rollout cohort cannot be kept (" << error << "); one drawn for this run");
            return drawn;
        }
        // Exists is told apart from Failed, so a file that appeared since the read above is used,
        // not overwritten.
        switch (Platform::CreatePrivateFile(path, Text(drawn), &error)) {
            case Platform::PrivateFileCreate::Created:
                return drawn;
            case Platform::PrivateFileCreate::Exists:
                // Another updater made it first: its cohort is the machine's.
                if (const auto cohort = ReadCohort(path, outcome, problem)) return *cohort;
                // The file that appeared is not usable either: go on to the replacement below.
                break;
            case Platform::PrivateFileCreate::Failed:
                VELMORA_LOG(kChannel, LogWarning,
                            "Rollout cohort cannot be kept (" << error << "); one drawn for this run");
                return drawn;
        }
    }
    VELMORA_LOG(kChannel, LogWarning, "Rollout cohort not usable (" << problem << "); a new one is drawn");
    // If this fails the draw is still returned, but it is not stored for the next run.
    if (!Platform::ReplaceFile(path, Text(drawn), &error)) {
        VELMORA_LOG(kChannel, LogWarning, "Rollout cohort cannot be kept (" << error << "); one drawn for this run");
    }
    return drawn;
}

}  // namespace Velmora::UpdateManager
