#pragma once
// Ring buffers of the log engine and the background flusher task that copies their pending text
// to standard output every 200 ms. StartThread/StopThread may be called from any thread; a stop
// wakes the flusher at once (the process does not wait out its period when it exits).

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace Velmora {

struct LogSlot {
    std::uint32_t owner = 0;
    std::atomic<bool> inUse{false};
    std::atomic<std::int32_t> readIndex{0};   // replaced only by the flusher
    std::atomic<std::int32_t> writeIndex{0};  // advanced only by the slot's writer
};

class CLogBuffers {
public:
    static constexpr int kSlotCount = 20;
    static constexpr std::int32_t kRingSize = 10000;
    static constexpr std::size_t kBufferSize = kSlotCount * kRingSize + kRingSize;  // + scratch

    CLogBuffers();
    virtual ~CLogBuffers();
    CLogBuffers(const CLogBuffers&) = delete;
    CLogBuffers& operator=(const CLogBuffers&) = delete;

    void StartThread();
    void StopThread();
    bool IsFlusherRunning() const;

    // One pass over the slots; pending text goes to standard output (or `out`).
    void Flush();
    void FlushTo(std::ostream& out);

    // Appends text to a slot's ring (marking it in use), wrapping at the ring's end. Text longer
    // than the free space is cut. One writer per slot.
    void AppendToSlot(int slot, std::string_view text);
    const LogSlot& Slot(int slot) const { return m_slots[static_cast<std::size_t>(slot)]; }

    const std::string& Name() const { return m_name; }

    // Upper-cases a leading drive letter ("c:\x" -> "C:\x"); other paths are unchanged.
    static std::string NormaliseModuleName(std::string path);

private:
    void Run();

    std::string m_name;
    mutable std::mutex m_mutex;
    std::atomic<bool> m_stop{true};
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    std::future<void> m_flusher;
    std::unique_ptr<char[]> m_buffer;
    std::array<LogSlot, kSlotCount> m_slots;
};

}  // namespace Velmora
