#pragma once
// Installs a product's previous release again (PreviousRelease, kept beside the base of delta
// updates) after a new release did not start: the kept installer is checked against its recorded
// SHA-256 again and held open, then run silently ("/VERYSILENT") on the install thread exactly as
// a downloaded release is (Installer::Run: only the checked bytes, through a private run folder).
// For use once no UpdateManager exists: meanwhile the install thread has this object as its one
// producer and consumer, and it is ended again afterwards. One thread; Install blocks while the
// installer runs. Nothing throws.

#include <memory>
#include <optional>
#include <string>

#include "download/PreviousRelease.h"
#include "download/VerifiedFile.h"
#include "release/ProductKey.h"

namespace Velmora::UpdateManager {

class ReleaseReinstall {
public:
    // folder: the product's folder of the base and the previous release.
    ReleaseReinstall(const std::string& folder, const ProductKey& key);

    // The kept release (nothing when none is kept).
    const std::optional<PreviousRelease::Record>& Kept() const { return m_kept; }
    // Opens the kept installer and hashes it again. False, with the reason, when none is kept or
    // it is gone, replaced or changed: nothing may run then.
    bool Check(std::string& reason);
    // Runs the checked installer silently and waits for it. False, with the reason, when it did not
    // complete (its exit code is in the log).
    bool Install(std::string& reason);

private:
    PreviousRelease m_previous;
    ProductKey m_key;
    std::optional<PreviousRelease::Record> m_kept;
    std::shared_ptr<const VerifiedFile> m_file;
};

}  // namespace Velmora::UpdateManager
