// Shared main of the test programs: every run gets a private HOME, XDG folders and TMPDIR, so
// no test touches the user's real folders, and the folders go away after the run; no proxy
// variable of the caller's environment reaches the tests, nor the caller's language (texts are
// English unless a test asks for another language).

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/PathEncoding.h"
#include "support/Env.h"
#include "support/TestEnvironment.h"

int main(int argc, char** argv) {
    namespace Env = Velmora::TestSupport::Env;
    Velmora::Platform::UseUtf8Paths();
    const auto& root = Velmora::TestSupport::RunRoot();
    const std::string home = (root / "home").string();
    Env::Set("HOME", home);
    Env::Set("XDG_CONFIG_HOME", home + "/.config");
    Env::Set("XDG_STATE_HOME", home + "/.local/state");
    Env::Set("XDG_CACHE_HOME", home + "/.cache");
    Env::Set("XDG_DATA_HOME", home + "/.local/share");
    Env::Set("TMPDIR", (root / "tmp").string());
    Env::Unset("UPDATER_LOG_LEVEL");
    // A proxy of the developer's shell would carry the tests' 127.0.0.1 traffic; the proxy tests
    // set their own.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        Env::Unset(name);
    }
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE"}) Env::Unset(name);
    Env::Set("LANG", "C.UTF-8");
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (std::getenv("UPDATER_KEEP_TEST_TMP") == nullptr) {
        boost::system::error_code ec;
        boost::filesystem::remove_all(root, ec);
    }
    return result;
}
