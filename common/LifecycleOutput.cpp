/*
 * Keeps one process-wide stream pointer, chosen from the environment on first use and replaceable
 * afterwards.
 */
#include "common/LifecycleOutput.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace Velmora {
namespace {

std::ostream* DefaultStream() {
    const char* level = std::getenv("UPDATER_LOG_LEVEL");
    const bool debug = level != nullptr && (std::strcmp(level, "debug") == 0 || std::strcmp(level, "0") == 0);
    return debug ? &std::cout : nullptr;
}

// Handing out a reference lets the setter overwrite what the getter reads.
std::ostream*& Chosen() {
    static std::ostream* stream = DefaultStream();
    return stream;
}

}  // namespace

std::ostream* LifecycleStream() { return Chosen(); }

void SetLifecycleStream(std::ostream* stream) { Chosen() = stream; }

}  // namespace Velmora
