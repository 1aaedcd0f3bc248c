#pragma once
// Bounded lock-free queue for exactly one producer thread and one consumer thread.
// A ring of Slots entries (one always left empty, so Slots - 1 usable); each index sits on a
// cache line of its own and is written only by its side: release on publish, acquire on read.

#include <array>
#include <atomic>
#include <cstddef>

namespace Velmora::UpdateManager {

template <typename T, std::size_t Slots>
class SpscQueue {
    static_assert(Slots >= 2, "a ring needs at least one usable slot");

public:
    SpscQueue() = default;
    SpscQueue(const SpscQueue&) = delete;
    SpscQueue& operator=(const SpscQueue&) = delete;

    // Producer only. False (and nothing stored) when the queue is full.
    bool Push(const T& value) {
        const std::size_t write = m_write.load(std::memory_order_relaxed);
        const std::size_t next = (write + 1) % Slots;
        if (next == m_read.load(std::memory_order_acquire)) return false;
        m_slots[write] = value;
        m_write.store(next, std::memory_order_release);
        return true;
    }

    // Consumer only. False (and `value` untouched) when the queue is empty.
    bool Pop(T& value) {
        const std::size_t read = m_read.load(std::memory_order_relaxed);
        if (read == m_write.load(std::memory_order_acquire)) return false;
        value = m_slots[read];
        m_read.store((read + 1) % Slots, std::memory_order_release);
        return true;
    }

    // Snapshots: exact for the calling side's own view, advisory for the other side.
    bool Empty() const {
        return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_acquire);
    }
    bool Full() const {
        return (m_write.load(std::memory_order_acquire) + 1) % Slots == m_read.load(std::memory_order_acquire);
    }

    static constexpr std::size_t Capacity() { return Slots - 1; }

private:
    alignas(64) std::atomic<std::size_t> m_write{0};
    alignas(64) std::atomic<std::size_t> m_read{0};
    alignas(64) std::array<T, Slots> m_slots{};
};

}  // namespace Velmora::UpdateManager
