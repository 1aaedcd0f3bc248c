#pragma once
// The guard of the tests that need an X display: they skip themselves without one (the test
// commands run them under xvfb-run).

#include <gtest/gtest.h>

#include <cstdlib>

namespace Velmora::TestSupport {

inline bool HasDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && *display != '\0';
}

}  // namespace Velmora::TestSupport

// Ends the calling test (or SetUp) as skipped when no display is set.
#define VELMORA_SKIP_WITHOUT_DISPLAY()                 \
    if (!::Velmora::TestSupport::HasDisplay())         \
    GTEST_SKIP() << "needs an X display (the test command runs the tests under xvfb-run)"
