#pragma once
// Process-wide singleton template: GetInstance creates the object on first use (double-checked
// under a per-class mutex), DestroyInstance deletes it at a point the owner chooses.
// Both are thread-safe; DestroyInstance must not race with users of the instance.

#include <atomic>
#include <mutex>

namespace Velmora {

template <typename T>
class CSingleton {
public:
    virtual ~CSingleton() = default;

    static T* GetInstance() {
        T* instance = s_instance.load(std::memory_order_acquire);
        if (instance != nullptr) return instance;
        std::lock_guard<std::mutex> lock(s_mutex);
        instance = s_instance.load(std::memory_order_relaxed);
        if (instance == nullptr) {
            instance = new T();
            s_instance.store(instance, std::memory_order_release);
        }
        return instance;
    }

    static void DestroyInstance() {
        std::lock_guard<std::mutex> lock(s_mutex);
        T* instance = s_instance.exchange(nullptr, std::memory_order_acq_rel);
        delete instance;
    }

    // True when an instance exists (no creation).
    static bool HasInstance() { return s_instance.load(std::memory_order_acquire) != nullptr; }

protected:
    CSingleton() = default;

private:
    CSingleton(const CSingleton&) = delete;
    CSingleton& operator=(const CSingleton&) = delete;

    static inline std::atomic<T*> s_instance{nullptr};
    static inline std::mutex s_mutex;
};

}  // namespace Velmora
