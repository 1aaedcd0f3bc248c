#pragma once
// The process-wide install thread: takes Installer records from its input queue, runs them
// (install or uninstall), and hands them back through its output queue. The update manager is
// the only producer of the input queue and the only consumer of the output queue (one thread).
// Destruction sets the stop flag and joins: a running installer is waited for, queued records
// are not run. Never destroy it from the install thread itself. The thread sleeps until a push or
// the stop wakes it: neither an install nor the exit waits for a polling period.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/Singleton.h"
#include "install/Installer.h"
#include "install/SpscQueue.h"

namespace Velmora::UpdateManager {

class InstallThread : public CSingleton<InstallThread> {
public:
    ~InstallThread() override;

    // Queues a record (state InstallInProgress or UninstallInProgress). False, and the record not
    // queued, when the input queue holds 32 records already.
    bool PushInput(Installer* installer);
    // Takes back one finished record; false when none is waiting.
    bool PopOutput(Installer*& installer);

    static constexpr std::size_t kQueueSlots = 33;

private:
    friend class CSingleton<InstallThread>;
    InstallThread();

    void Loop();
    void Wake();

    std::atomic<bool> m_stop{false};
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    SpscQueue<Installer*, kQueueSlots> m_input;
    SpscQueue<Installer*, kQueueSlots> m_output;
    std::thread m_thread;
};

}  // namespace Velmora::UpdateManager
