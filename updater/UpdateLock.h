#pragma once
// One updater per product per user: the lock an update of a SKU holds from before it touches
// anything of its own (the Downloads folder, the records under the state folder, the cache) until
// the process ends or becomes the product. It is an exclusive lock (Platform::InstanceLock) on
// $XDG_STATE_HOME/updater/locks/<SKU>.lock, the SKU named as the other records name it
// (SkuFileName). An updater that finds it held waits up to kWait, then ends with kAlreadyRunning
// and kAlreadyRunningStatus, having touched nothing of the other update's. Different SKUs lock
// different files and run side by side. The check mode takes no lock: it changes nothing the
// update writes. Main thread (or the window's message thread) only; nothing throws.

#include <chrono>
#include <string>

#include "Translation.h"
#include "platform/InstanceLock.h"

namespace Velmora::Updater {

class UpdateLock {
public:
    // How long a second updater waits for the first to end (one that is just relaunching the
    // product lets go within this time).
    static constexpr std::chrono::seconds kWait{5};
    // The line of an updater that found its product's update already running; in the window,
    // it is shown in place of the progress bar.
    // TRANSLATORS: {sku} is the product's SKU: keep it in braces as it is. Shown on one line.
    static constexpr const char* kAlreadyRunning = Translatable("An update of {sku} is already running");
    // The exit status then, in both modes.
    static constexpr int kAlreadyRunningStatus = 7;

    explicit UpdateLock(std::string sku);

    // Takes the lock, waiting up to `wait` while another updater holds it. Failed (no state folder,
    // or one that is not this user's own) is logged with its reason.
    Platform::InstanceLock::Result Take(std::chrono::milliseconds wait = kWait);
    // Whether the other update has ended: the lock is tried once without waiting and let go at
    // once when it could be had.
    bool OtherUpdateEnded();
    // Lets the lock go (the process's end does the same).
    void Release() { m_lock.Release(); }

    const std::string& Sku() const { return m_sku; }

private:
    std::string m_sku;
    Platform::InstanceLock m_lock;
};

}  // namespace Velmora::Updater
