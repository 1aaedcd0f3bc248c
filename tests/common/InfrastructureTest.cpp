#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <optional>
#include <thread>

#include "common/Exception.h"
#include "common/KnownFolderPath.h"
#include "common/Log.h"
#include "common/LogText.h"
#include "common/Resources.h"
#include "common/Timing.h"
#include "support/TestEnvironment.h"

using namespace Velmora;

TEST(Exception, TextCarriesTheThrowSite) {
    EXPECT_STREQ(CException("Scanner definition file: Unknown macro m", "src/Scanner.cpp", 180).what(),
                 "Scanner definition file: Unknown macro m(src/Scanner.cpp::Line 180)");
    EXPECT_STREQ(CException("", "f.cpp", -3).what(), "(f.cpp::Line -3)");
}

TEST(Timing, MeasuresInTheChosenUnitAndAsksTheFilterOnDestruction) {
    TestSupport::LogCapture capture({"timing"});
    {
        CTiming ms("step", true);
        EXPECT_EQ(ms.UnitName(), "ms");
        EXPECT_GE(ms.Elapsed(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        EXPECT_GE(ms.Elapsed(), 15);
        CTiming micros("other", false);
        EXPECT_EQ(micros.UnitName(), "micros");
    }
    EXPECT_TRUE(capture.Contains("| timing          | notice | step : "));
    EXPECT_TRUE(capture.Contains(" micros\n"));
}

TEST(Timing, StillReportsWhenDestroyedByAnException) {
    TestSupport::LogCapture capture({"timing"});
    try {
        CTiming t("unwinding", true);
        throw std::runtime_error("x");
    } catch (const std::exception&) {
    }
    EXPECT_TRUE(capture.Contains("unwinding : "));
}

TEST(LogText, UrlsNeverShowAPasswordAndPathsAreQuoted) {
    const std::pair<std::string, std::string> urls[] = {
        {"https://user:secret@host/x?y=1", "https://user@host/x?y=1"},
        {"http://user@host:8080/x", "http://user@host:8080/x"},
        {"user:pw@host/dir/Setup.exe", "user@host/dir/Setup.exe"},
        {"http://host/a:b@c", "http://host/a:b@c"},
        {"http://host", "http://host"},
    };
    for (const auto& [in, out] : urls) EXPECT_EQ(UrlForLog(in), out) << in;
    EXPECT_EQ(QuotedPath("C:\\a&b\\\"x\".exe"), "\"C:\\a&&b\\&\"x&\".exe\"");
}

TEST(LogText, FreeTextShowsNoPasswordOfAnyUrlInIt) {
    const std::pair<std::string, std::string> texts[] = {
        {R"({"permalink":"https://user:secret@cdn.test/Setup.exe"})", R"({"permalink":"https://user@cdn.test/Setup.exe"})"},
        // JSON may escape the slashes.
        {R"({"u":"https:\/\/user:secret@cdn.test\/a"})", R"({"u":"https:\/\/user@cdn.test\/a"})"},
        // Several URLs, one inside another's query, one without a scheme.
        {"get http://a:1@h1/x?next=https://b:2@h2/y and c:3@h3/z\n",
         "get http://a@h1/x?next=https://b@h2/y and c@h3/z\n"},
        {"<a href='ftp://u:p@h'>", "<a href='ftp://u@h'>"},
        // A password with characters a URL may hold raw (sub-delims) goes whole.
        {"http://u:p,a;s(s)!@host/", "http://u@host/"},
        // Nothing to hide: an '@' after the authority, no user information, plain text.
        {"http://host/a:b@c", "http://host/a:b@c"},
        {"http://user@host:8080/x", "http://user@host:8080/x"},
        {"time 12:30, no url", "time 12:30, no url"},
        {"", ""},
    };
    for (const auto& [in, out] : texts) EXPECT_EQ(TextForLogHidingPasswords(in), out) << in;
}

TEST(Resources, ProductNameComesFromTheModuleFileName) {
    const std::pair<std::string, std::string> cases[] = {
        {"C:\\Apps\\My.Tool.exe", "MY.TOOL"},
        {"C:\\Apps\\TOOL", "TOOL"},
        {"/usr/bin/updater", "UPDATER"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Resources::ProductNameFromModulePath(in), out);
}

TEST(Resources, ProgramDataLosesTrailingSeparators) {
    Platform::SetKnownFolderOverride(KnownFolder::ProgramData, std::string("/srv/ProgramData//"));
    Resources::DestroyInstance();
    EXPECT_EQ(Resources::GetInstance()->ProgramDataFolder(), "/srv/ProgramData");
    EXPECT_EQ(Resources::GetInstance()->ProductName(), "COMMON_TESTS");
    Platform::ResetKnownFolderOverrides();
    Resources::DestroyInstance();
}

TEST(Resources, ResourcesFolderIsMadeUnderTheCacheFolderOnFirstUse) {
    TestSupport::TempDir dir;
    struct Case {
        std::optional<std::string> cache;
        std::string expected;
    } cases[] = {
        {(dir / "cache").string(), (dir / "cache").string() + "/updater/"},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        TestSupport::LogCapture capture;
        Platform::SetKnownFolderOverride(KnownFolder::Cache, c.cache);
        Resources::DestroyInstance();
        const std::string folder = Resources::GetInstance()->GetResourcesFolder();
        EXPECT_EQ(folder, c.expected);
        // Without a cache folder nothing can be kept: that is worth an error line, and only then.
        EXPECT_EQ(capture.Contains("| description     | error  | Resources Folder not yet defined"), !c.cache);
        if (c.cache) {
            EXPECT_TRUE(boost::filesystem::is_directory(folder));
            EXPECT_EQ(boost::filesystem::status(folder).permissions(), boost::filesystem::owner_all);
        }
    }
    Platform::ResetKnownFolderOverrides();
    Resources::DestroyInstance();
}

TEST(KnownFolderPath, InvalidOrOverlongPathsLeaveTheCallersStringUnchanged) {
    struct Case {
        std::optional<std::string> folder;
        bool ok;
    } cases[] = {
        {std::string("/home/u/Downloads"), true},
        {std::string("/home/u/T\xC3\xA9l\xC3\xA9" "chargements"), true},
        {std::string("/home/u/\xFF\xFE"), false},
        {std::string("/home/u/\xC3"), false},
        {std::string(259, 'a'), true},
        {std::string(260, 'a'), false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        Platform::SetKnownFolderOverride(KnownFolder::Downloads, c.folder);
        std::string path = "before";
        testing::internal::CaptureStdout();
        EXPECT_EQ(GetKnownFolderPath(KnownFolder::Downloads, path), c.ok);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(path, c.ok ? *c.folder : "before");
        EXPECT_EQ(out.find("GetLastError after WideCharToMultiByte returned") != std::string::npos,
                  !c.ok && c.folder.has_value());
    }
    Platform::ResetKnownFolderOverrides();
}
