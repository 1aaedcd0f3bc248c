#include "platform/Display.h"

#include <dlfcn.h>

#include <cstdlib>

namespace Velmora::Platform {

namespace {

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
    if (open != nullptr && close != nullptr) {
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
