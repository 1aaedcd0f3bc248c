#include "install/InstallThread.h"

#include "common/Log.h"
#include "platform/WakeSignal.h"

namespace Velmora::UpdateManager {
namespace {

const char* const kChannel = "install";

}  // namespace

InstallThread::InstallThread() : m_thread([this] { Loop(); }) {}

InstallThread::~InstallThread() {
    m_stop.exchange(true);
    Wake();
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // Joining oneself cannot work; the loop ends on its own once the current record is done.
        VELMORA_LOG(kChannel, LogError, "Install thread cannot be destroyed from itself");
        m_thread.detach();
        return;
    }
    m_thread.join();
}

bool InstallThread::PushInput(Installer* installer) {
    if (!m_input.Push(installer)) return false;
    Wake();
    return true;
}

void InstallThread::Wake() {
    // Taking the mutex orders the wake after the loop's last look at the queue and the flag.
    { std::lock_guard<std::mutex> lock(m_wakeMutex); }
    m_wake.notify_one();
}

bool InstallThread::PopOutput(Installer*& installer) {
    return m_output.Pop(installer);
}

void InstallThread::Loop() {
    VELMORA_LOG(kChannel, LogInfo, "Start install thread");
    while (!m_stop.load()) {
        Installer* installer = nullptr;
        while (!m_stop.load() && m_input.Pop(installer)) {
            if (installer == nullptr) continue;
            try {
                if (installer->state == ProductState::InstallInProgress) {
                    installer->Run();
                } else if (installer->state == ProductState::UninstallInProgress) {
                    if (RunUninstaller(installer->uninstallerPath.string(), installer->silent)) {
                        installer->state = ProductState::UninstallComplete;
                    }
                }
            } catch (const std::exception& error) {
                // Nothing may leave the thread; Run catches its own errors, this is the last guard.
                VELMORA_LOG(kChannel, LogError, "Install thread error: " << error.what());
            }
            m_output.Push(installer);
            Platform::WakeSignal::Raise();
        }
        std::unique_lock<std::mutex> lock(m_wakeMutex);
        m_wake.wait(lock, [this] { return m_stop.load() || !m_input.Empty(); });
    }
}

}  // namespace Velmora::UpdateManager
