#include "platform/Display.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace Velmora::Platform {

namespace {

constexpr int kAttempts = 8;
constexpr int kFirstPauseMs = 10;
constexpr int kLongestPauseMs = 160;

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool DisplayAvailable() {
    if (IsSet("WAYLAND_DISPLAY")) return true;
    if (!IsSet("DISPLAY")) return false;

    // Loaded at run time so that the updater needs no X library to run without a display.
    void* library = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return false;
    using OpenDisplay = void* (*)(const char*);
    using CloseDisplay = int (*)(void*);
    auto* open = reinterpret_cast<OpenDisplay>(::dlsym(library, "XOpenDisplay"));
    auto* close = reinterpret_cast<CloseDisplay>(::dlsym(library, "XCloseDisplay"));
    bool available = false;
    // A busy X server refuses a connection now and then (EAGAIN: its queue of connections to
    // accept is full; a few in a hundred under a loaded Xvfb): a display is only declared missing
    // after several tries, about 0.6 s in all.
    int pauseMs = kFirstPauseMs;
    for (int attempt = 0; attempt < kAttempts && !available && open != nullptr && close != nullptr; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            pauseMs = std::min(2 * pauseMs, kLongestPauseMs);
        }
        if (void* display = open(nullptr); display != nullptr) {
            available = true;
            close(display);
        }
    }
    // The library stays loaded: the GUI framework loads it again right after, and unloading
    // X's library with its atexit handlers registered is not safe.
    return available;
}

}  // namespace Velmora::Platform
