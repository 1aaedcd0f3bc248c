// Shared main of the test programs: every run gets a private HOME, XDG folders and TMPDIR, so
// no test touches the user's real folders, and the folders go away after the run; no proxy
// variable of the caller's environment reaches the tests, nor the caller's language (texts are
// English unless a test asks for another language).

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/TestEnvironment.h"

int main(int argc, char** argv) {
    const auto& root = Velmora::TestSupport::RunRoot();
    const std::string home = (root / "home").string();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/.local/state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    ::setenv("TMPDIR", (root / "tmp").string().c_str(), 1);
    ::unsetenv("UPDATER_LOG_LEVEL");
    // A proxy of the developer's shell would carry the tests' 127.0.0.1 traffic; the proxy tests
    // set their own.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"}) ::unsetenv(name);
    ::setenv("LANG", "C.UTF-8", 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (std::getenv("UPDATER_KEEP_TEST_TMP") == nullptr) {
        boost::system::error_code ec;
        boost::filesystem::remove_all(root, ec);
    }
    return result;
}
