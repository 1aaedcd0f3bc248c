#pragma once
// What follows a new release of the product that did not start: its version is recorded as
// failed on this machine (FailedVersionRecord: the release policy never takes it again), then the
// release installed before it, when one is kept beside the base of delta updates, is checked
// against its recorded SHA-256 again and installed silently on the install thread
// (ReleaseReinstall); the installed-version record goes back to it (the one exemption from the
// no-downgrade floor) and it becomes the base again. Nothing but the kept bytes ever runs. Writes
// the revert's log lines. Main thread, once the update is over: no UpdateManager may exist.

#include <string>

namespace Velmora::Updater {

class ReleaseRevert {
public:
    // The earlier release is installed again (the product is then started once more).
    static constexpr int kRevertedStatus = 5;
    // None is kept, or it could not be checked or installed (the product is not started again).
    static constexpr int kNotRevertedStatus = 6;

    ReleaseRevert(const std::string& sku, const std::string& failedVersion);

    // how: how the new version ended ("SIGABRT", "exit status 3"). True when the earlier release
    // is installed again.
    bool Run(const std::string& how) const;

private:
    void RecordFailed(const std::string& stateFolder) const;

    std::string m_sku;
    std::string m_failedVersion;
};

}  // namespace Velmora::Updater
