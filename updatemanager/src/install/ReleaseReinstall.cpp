/*
 * Puts a product's kept earlier release back by handing one Installer record to the install
 * thread. The constructor reads which release is kept, Check opens its installer and holds it in
 * m_file, and Install runs that held file, so Check must have succeeded before each Install.
 */
#include "install/ReleaseReinstall.h"

#include "install/InstallThread.h"
#include "install/Installer.h"
#include "platform/WakeSignal.h"
#include "release/ProductState.h"

namespace Velmora::UpdateManager {

ReleaseReinstall::ReleaseReinstall(const std::string& folder, const ProductKey& key)
    : m_previous(folder), m_key(key), m_kept(m_previous.Read()) {}

bool ReleaseReinstall::Check(std::string& reason) {
    m_file.reset();
    if (!m_kept) {
        reason = "no earlier release is kept";
        return false;
    }
    Platform::FileHandle kept = m_previous.Open(*m_kept, reason);
    if (!kept.IsOpen()) return false;
    // The MD5 is left empty, so SHA-256 is the digest that identifies this file later.
    m_file = std::make_shared<const VerifiedFile>(std::move(kept), m_kept->size, std::string(), m_kept->sha256);
    return true;
}

bool ReleaseReinstall::Install(std::string& reason) {
    if (!m_file) {
        reason = "the kept installer was not checked";
        return false;
    }
    Installer installer;
    installer.key = m_key;
    installer.installerPath = m_previous.PathOf(*m_kept);
    installer.verifiedFile = m_file;
    // Run checks the held file against this once more: only the kept bytes ever run.
    installer.release = DownloadRelease{m_kept->version, m_kept->size, std::string(), m_kept->sha256};
    installer.silent = true;
    installer.initialised = true;
    // Set directly, without Init or UpdateStatus, so the download folder has no say in whether
    // this runs.
    installer.state = ProductState::InstallInProgress;

    InstallThread* thread = InstallThread::GetInstance();
    // The queue holds a pointer to this local record, so after a successful push the function must
    // not return before the record has come back.
    if (!thread->PushInput(&installer)) {
        reason = "the install thread takes no more work";
        return false;
    }
    Installer* done = nullptr;
    while (!thread->PopOutput(done)) Platform::WakeSignal::WaitAndTake(1000);
    // Joined here: nothing else has work for it.
    InstallThread::DestroyInstance();
    m_file.reset();
    if (installer.state == ProductState::InstallComplete) return true;
    reason = "its installer failed";
    return false;
}

}  // namespace Velmora::UpdateManager
