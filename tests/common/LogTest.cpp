#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "common/LifecycleOutput.h"
#include "common/Log.h"
#include "support/TestEnvironment.h"

using namespace Velmora;

TEST(LogFormat, FieldsAreLeftAdjustedAndLongValuesWiden) {
    struct Case {
        std::int64_t elapsed;
        std::int64_t thread;
        const char* channel;
        LogLevel level;
        const char* expected;
    } cases[] = {
        {1234, 5678, "install", LogInfo, "[LOG] 1234   | 5678  | install         | info   | msg\n"},
        // "warning" is seven characters and widens its field by one.
        {0, 1, "web", LogWarning, "[LOG] 0      | 1     | web             | warning | msg\n"},
        {1000000, 123456, "a_very_long_channel_name", LogError,
         "[LOG] 1000000 | 123456 | a_very_long_channel_name | error  | msg\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CLog::FormatLineAt(c.elapsed, c.thread, c.channel, c.level, "msg"), c.expected);
    }
}

TEST(LogFormat, NamedValuesFollowAsContinuationLines) {
    TestSupport::LogCapture capture;
    VELMORA_LOG("update_manager", LogError, "Server gave an unknown sku/product_id: "
                                                << "\n[LOG] ## sku = A" << "\n[LOG] ## product_id = 7");
    const auto lines = capture.Matching("unknown sku/product_id");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("| update_manager  | error  | Server gave"), std::string::npos);
    EXPECT_NE(lines[0].find("\n[LOG] ## sku = A\n[LOG] ## product_id = 7\n"), std::string::npos);
}

TEST(LogFormat, ControlCharactersAreEscapedSoTextCannotForgeLines) {
    const std::pair<std::string, std::string> cases[] = {
        // A SKU from the command line that tries to start an entry of its own.
        {"Error: Product ABC\n[LOG] 1      | 1     | install         | info   | Installed",
         "Error: Product ABC\\n[LOG] 1      | 1     | install         | info   | Installed"},
        {"a\rb\tc\x1b[2Jd\x7f\x01", "a\\rb\\tc\\x1b[2Jd\\x7f\\x01"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"trailing newline\n", "trailing newline\\n"},
        // Continuation lines of named values stay as they are; a bare "[LOG] " does not.
        {"Failed\n[LOG] ## error = x\n[LOG] ## url = y", "Failed\n[LOG] ## error = x\n[LOG] ## url = y"},
        {"v\n[LOG] ##x", "v\\n[LOG] ##x"},
        {"UTF-8 stays: \xc3\xa9", "UTF-8 stays: \xc3\xa9"},
        // C1 controls, bidirectional controls and stray bytes as the console lines write them.
        {"name\xc2\x9b" "2J\xe2\x80\xaegnp.exe\x9b", "name\\u009b2J\\u202egnp.exe\\x9b"},
        {"C1 in a value\n[LOG] ## name = a\xc2\x85" "b", "C1 in a value\n[LOG] ## name = a\\u0085b"},
    };
    for (const auto& [message, shown] : cases) {
        EXPECT_EQ(CLog::FormatLineAt(5, 6, "web", LogError, message), "[LOG] 5      | 6     | web             | error  | " + shown + "\n")
            << message;
    }

    TestSupport::LogCapture capture;
    VELMORA_LOG("update_manager", LogError, "Error: Product " << "ABC\n[LOG] 0 | forged" << " not found");
    const auto lines = capture.Matching("not found");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1) << lines[0];
}

TEST(LogFilter, NewChannelsFilterAtWarning) {
    CLog* log = CLog::GetInstance();
    EXPECT_FALSE(log->IsEnabled("fresh_channel_1", LogInfo));
    EXPECT_TRUE(log->IsEnabled("fresh_channel_1", LogWarning));
    EXPECT_TRUE(log->IsEnabled("fresh_channel_1", LogError));
    EXPECT_FALSE(log->IsEnabled("fresh_channel_2", LogDebug));
    EXPECT_TRUE(log->IsEnabled("fresh_channel_2", LogWarning));
}

TEST(LogFilter, FilteredMessageIsNotBuilt) {
    int built = 0;
    auto expensive = [&] { ++built; return "text"; };
    VELMORA_LOG("filtered_channel", LogDebug, expensive());
    EXPECT_EQ(built, 0);
    VELMORA_LOG("filtered_channel", LogError, expensive());
    EXPECT_EQ(built, 1);
}

TEST(LogOutput, LinesReachTheLogFileUnderXdgStateHome) {
    TestSupport::LogCapture capture;
    VELMORA_LOG("web", LogError, "line for the log file");
    const auto path = boost::filesystem::path(std::getenv("XDG_STATE_HOME")) / "updater" / "updater.log";
    EXPECT_NE(TestSupport::ReadFile(path).find("line for the log file"), std::string::npos);
}

TEST(LogBuffers, FlushCopiesPendingTextIncludingWrappedRings) {
    CLogBuffers buffers;
    std::ostringstream out;

    buffers.FlushTo(out);
    EXPECT_EQ(out.str(), "");  // nothing pending anywhere

    buffers.AppendToSlot(3, "hello ");
    buffers.FlushTo(out);
    EXPECT_EQ(out.str(), "hello ");
    EXPECT_EQ(buffers.Slot(3).readIndex.load(), buffers.Slot(3).writeIndex.load());
    buffers.FlushTo(out);
    EXPECT_EQ(out.str(), "hello ");  // read == write: no output

    // Fill slot 5 close to the ring's end, flush, then write across the end.
    const std::string filler(CLogBuffers::kRingSize - 4, 'x');
    buffers.AppendToSlot(5, filler);
    std::ostringstream ignored;
    buffers.FlushTo(ignored);
    buffers.AppendToSlot(5, "TAILHEAD");
    EXPECT_LT(buffers.Slot(5).writeIndex.load(), buffers.Slot(5).readIndex.load());
    std::ostringstream wrapped;
    buffers.FlushTo(wrapped);
    EXPECT_EQ(wrapped.str(), "TAILHEAD");
    EXPECT_EQ(buffers.Slot(5).readIndex.load(), buffers.Slot(5).writeIndex.load());
}

TEST(LogBuffers, StartAndStopWriteLifeCycleLinesOnlyWhenTheyChangeSomething) {
    std::ostream* const chosen = LifecycleStream();
    SetLifecycleStream(&std::cout);  // as at log level debug
    CLogBuffers buffers;
    testing::internal::CaptureStdout();
    buffers.StopThread();  // none runs: nothing
    buffers.StartThread();
    buffers.StartThread();  // already runs: nothing
    buffers.AppendToSlot(0, "pending text\n");
    buffers.StopThread();  // the last flush writes the pending text
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string name = buffers.Name();
    // The flusher may write the pending text before or after the stop request.
    const std::string start = "LOG - START THREAD " + name + "\n";
    const std::string done = "LOG FLUSH DONE " + name + "\n";
    EXPECT_EQ(out.rfind(start, 0), 0u) << out;
    EXPECT_EQ(out.size() - out.rfind(done), done.size()) << out;
    EXPECT_NE(out.find("LOG - STOP THREAD asked " + name + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("pending text\n"), out.rfind("pending text\n")) << out;
    EXPECT_NE(out.find("pending text\n"), std::string::npos) << out;
    EXPECT_EQ(out.size(), start.size() + done.size() + 13 + ("LOG - STOP THREAD asked " + name + "\n").size());
    SetLifecycleStream(chosen);
}

TEST(LogBuffers, DriveLetterOfTheModuleNameIsUpperCased) {
    const std::pair<std::string, std::string> cases[] = {
        {"c:\\x\\updater.exe", "C:\\x\\updater.exe"},
        {"d:/x/updater.exe", "D:/x/updater.exe"},
        {"/usr/bin/updater", "/usr/bin/updater"},
        {"c:", "c:"},
        {"cx\\updater", "cx\\updater"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(CLogBuffers::NormaliseModuleName(in), out) << in;
}

namespace {
struct Counted : CSingleton<Counted> {
    static inline std::atomic<int> constructions{0};
    Counted() {
        ++constructions;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};
}  // namespace

TEST(Singleton, TwoThreadsGetOneInstanceConstructedOnce) {
    Counted* a = nullptr;
    Counted* b = nullptr;
    std::thread t1([&] { a = Counted::GetInstance(); });
    std::thread t2([&] { b = Counted::GetInstance(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
    EXPECT_EQ(Counted::constructions.load(), 1);
    Counted::DestroyInstance();
    EXPECT_FALSE(Counted::HasInstance());
}
