/*
 * Checks how folder queries turn environment variables, the user-dirs file and overrides into
 * paths, and that the process queries name the running test binary. The first test hands file text
 * straight to the parser, while the next two change environment variables and ask the full query
 * again. Those variables and the folder overrides belong to the whole process, so both tests put
 * back what they changed before they end. HOME is read from the real environment and has to be
 * set.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/KnownFolders.h"
#include "platform/ProcessInfo.h"
#include "support/TestEnvironment.h"

using namespace Velmora;
using Platform::KnownFolder;

// Of two assignments to one name the last wins, so a then b gives /h/b. A trailing slash is
// dropped, and $HOMEX does not count as $HOME followed by text. A relative path gives no value
// rather than a guess.
TEST(KnownFolders, UserDirsValuesAreReadAsTheFormatDefines) {
    struct Case {
        const char* content;
        std::optional<std::string> expected;
    } cases[] = {
        {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::string("/h/Downloads")},
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9\"\n",
         std::string("/h/T\xC3\xA9l\xC3\xA9")},
        {"XDG_DOWNLOAD_DIR=\"/data/dl/\"\n", std::string("/data/dl")},
        {"XDG_DOWNLOAD_DIR=\"relative/dl\"\n", std::nullopt},
        {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", std::string("/h/b")},
        {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Platform::ReadUserDirsValue(c.content, "XDG_DOWNLOAD_DIR", "/h"), c.expected) << c.content;
    }
}

TEST(KnownFolders, DownloadsFollowsTheUserDirsFileAndFallsBackToHome) {
    TestSupport::TempDir dir;
    const std::string home = std::getenv("HOME");
    // Building a string from a null pointer is undefined, so XDG_CONFIG_HOME must be set, like
    // HOME, before this test runs.
    const std::string savedConfig = std::getenv("XDG_CONFIG_HOME");
    ::setenv("XDG_CONFIG_HOME", dir.Str().c_str(), 1);

    // The fresh folder holds no user-dirs.dirs yet, so this is the fallback. The same query after
    // the write must give the new path, so an answer kept from this call would fail the test.
    EXPECT_EQ(Platform::QueryKnownFolder(KnownFolder::Downloads), home + "/Downloads");
    TestSupport::WriteFile(dir / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
    EXPECT_EQ(Platform::QueryKnownFolder(KnownFolder::Downloads), home + "/Incoming");
    EXPECT_EQ(Platform::QueryKnownFolder(KnownFolder::Profile), home);
    EXPECT_EQ(Platform::QueryKnownFolder(KnownFolder::ProgramData), std::string("/var/lib"));
    EXPECT_EQ(Platform::QueryKnownFolder(KnownFolder::ProgramFilesX64), std::string("/opt"));

    // An override of nullopt makes the folder unknown even though the file still names one.
    // Without the reset below, later queries in this process would go on seeing it.
    Platform::SetKnownFolderOverride(KnownFolder::Downloads, std::nullopt);
    EXPECT_EQ(Platform::QueryKnownFolder(KnownFolder::Downloads), std::nullopt);
    Platform::ResetKnownFolderOverrides();
    ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
}

TEST(KnownFolders, StateAndCacheFollowTheXdgVariablesWhenAbsolute) {
    const std::string home = std::getenv("HOME");
    struct Case {
        const char* variable;
        KnownFolder folder;
        const char* value;  // nullptr: unset
        std::string expected;
    } cases[] = {
        {"XDG_STATE_HOME", KnownFolder::State, "/s/state", "/s/state"},
        {"XDG_STATE_HOME", KnownFolder::State, nullptr, home + "/.local/state"},
        {"XDG_STATE_HOME", KnownFolder::State, "relative/state", home + "/.local/state"},
        {"XDG_CACHE_HOME", KnownFolder::Cache, "/c/cache", "/c/cache"},
        {"XDG_CACHE_HOME", KnownFolder::Cache, nullptr, home + "/.cache"},
        {"XDG_CACHE_HOME", KnownFolder::Cache, "", home + "/.cache"},
    };
    for (const auto& c : cases) {
        const char* saved = std::getenv(c.variable);
        // Copied before the change, because setenv and unsetenv may invalidate the text getenv
        // pointed to. Afterwards the old pointer is only tested for null.
        const std::string savedValue = saved ? saved : "";
        if (c.value) ::setenv(c.variable, c.value, 1); else ::unsetenv(c.variable);
        EXPECT_EQ(Platform::QueryKnownFolder(c.folder), c.expected) << c.variable << "=" << (c.value ? c.value : "(unset)");
        if (saved) ::setenv(c.variable, savedValue.c_str(), 1); else ::unsetenv(c.variable);
    }
}

TEST(ProcessInfo, NamesTheRunningProgramAndThread) {
    EXPECT_NE(Platform::GetExecutablePath().find("platform_tests"), std::string::npos);
    EXPECT_NE(Platform::GetModulePath().find("platform_tests"), std::string::npos);
    EXPECT_GT(Platform::GetCurrentThreadId(), 0);
}
