/*
 * Moves text from fixed rings to standard output on a background task. The one writer of a slot
 * copies bytes into its ring and then publishes the write index; the flusher copies the pending
 * part to a scratch area, advances the read index and writes the copy out. Equal indices mean an
 * empty ring. m_mutex guards the task's future, while m_wakeMutex and m_wake serve to end its wait
 * early.
 */
#include "common/LogBuffers.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <iostream>

#include "common/LifecycleOutput.h"
#include "platform/ProcessInfo.h"

namespace Velmora {

CLogBuffers::CLogBuffers()
    : m_name(NormaliseModuleName(Platform::GetExecutablePath())), m_buffer(new char[kBufferSize]()) {}

CLogBuffers::~CLogBuffers() {
    StopThread();
}

std::string CLogBuffers::NormaliseModuleName(std::string path) {
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        (path[2] == '\\' || path[2] == '/')) {
        path[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])));
    }
    return path;
}

bool CLogBuffers::IsFlusherRunning() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flusher.valid() &&
           m_flusher.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void CLogBuffers::StartThread() {
    // Asked before the lock is taken, because IsFlusherRunning locks the same non-recursive mutex.
    if (IsFlusherRunning()) return;
    if (std::ostream* out = LifecycleStream()) *out << "LOG - START THREAD " << m_name << '\n' << std::flush;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = false;
    m_flusher = std::async(std::launch::async, [this] { Run(); });
}

void CLogBuffers::StopThread() {
    if (!IsFlusherRunning()) return;
    if (std::ostream* out = LifecycleStream()) *out << "LOG - STOP THREAD asked " << m_name << '\n' << std::flush;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        {
            // Taken so that the flag cannot change between Run's test of it and its sleep; the
            // wake-up would be missed and the stop delayed by up to 200 ms.
            std::lock_guard<std::mutex> wakeLock(m_wakeMutex);
            m_stop = true;
        }
        m_wake.notify_all();
        // Waits for Run to end, which is possible under m_mutex because Run never locks it. The
        // future is invalid afterwards, so a second stop returns at once.
        if (m_flusher.valid()) m_flusher.get();
    }
    if (std::ostream* out = LifecycleStream()) *out << "LOG FLUSH DONE " << m_name << '\n' << std::flush;
}

void CLogBuffers::Run() {
    while (!m_stop) {
        Flush();
        std::unique_lock<std::mutex> lock(m_wakeMutex);
        m_wake.wait_for(lock, std::chrono::milliseconds(200), [this] { return m_stop.load(); });
    }
    // Picks up text appended since the last pass in the loop.
    Flush();
}

void CLogBuffers::Flush() {
    FlushTo(std::cout);
}

void CLogBuffers::FlushTo(std::ostream& out) {
    char* scratch = m_buffer.get() + kSlotCount * kRingSize;
    for (int i = 0; i < kSlotCount; ++i) {
        LogSlot& slot = m_slots[static_cast<std::size_t>(i)];
        const std::int32_t read = slot.readIndex.load(std::memory_order_acquire);
        const std::int32_t write = slot.writeIndex.load(std::memory_order_acquire);
        if (!slot.inUse || write == read) continue;
        const char* ring = m_buffer.get() + static_cast<std::size_t>(i) * kRingSize;
        std::memset(scratch, 0, kRingSize);
        std::size_t length = 0;
        if (write > read) {
            length = static_cast<std::size_t>(write - read);
            std::memcpy(scratch, ring + read, length);
        } else {
            // Wrapped text: with read 9990 and write 5, ten bytes come from the ring's end and
            // five from its start, 15 in all.
            const auto tail = static_cast<std::size_t>(kRingSize - read);
            std::memcpy(scratch, ring + read, tail);
            std::memcpy(scratch + tail, ring, static_cast<std::size_t>(write));
            length = tail + static_cast<std::size_t>(write);
        }
        // Moved only after the copy, since the writer may reuse the space as soon as it sees the
        // new index.
        slot.readIndex.exchange(write, std::memory_order_acq_rel);
        // The scratch area holds one ring; a full ring's text uses all of it, so the terminator
        // is implied by the length rather than written past the end.
        if (length < static_cast<std::size_t>(kRingSize)) scratch[length] = '\0';
        out.write(scratch, static_cast<std::streamsize>(length));
        out.flush();
    }
}

void CLogBuffers::AppendToSlot(int slotIndex, std::string_view text) {
    LogSlot& slot = m_slots[static_cast<std::size_t>(slotIndex)];
    char* ring = m_buffer.get() + static_cast<std::size_t>(slotIndex) * kRingSize;
    const std::int32_t read = slot.readIndex.load(std::memory_order_acquire);
    std::int32_t write = slot.writeIndex.load(std::memory_order_relaxed);
    // One byte stays free so that a full ring is not mistaken for an empty one.
    const std::int32_t used = write >= read ? write - read : kRingSize - read + write;
    const auto room = static_cast<std::size_t>(kRingSize - 1 - used);
    const std::size_t count = std::min(room, text.size());
    for (std::size_t i = 0; i < count; ++i) {
        ring[write] = text[i];
        write = (write + 1) % kRingSize;
    }
    slot.inUse.store(true, std::memory_order_release);
    // Published last, so a flusher that sees the new index also sees the bytes and the in-use
    // mark.
    slot.writeIndex.store(write, std::memory_order_release);
}

}  // namespace Velmora
