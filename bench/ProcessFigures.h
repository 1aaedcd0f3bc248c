#pragma once
// The figures the benchmark programs print about their own process: peak resident memory, CPU
// time of all threads, and wall time since a moment. Header-only; any thread.

#include <sys/resource.h>

#include <chrono>

namespace Velmora::Bench {

// Peak resident memory of this process in KiB.
inline long PeakResidentKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// User plus system time of the whole process (all threads).
inline double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace Velmora::Bench
