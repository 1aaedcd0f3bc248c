// End-to-end runs of the real `updater` binary: a release published with tools/publish.py and
// served by the in-process test server, HOME/XDG folders in a temporary folder, a recorder as
// the product that is started again, the window looked at with `import` and driven with
// `xdotool` on the test display.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnvironment.h"
#include "support/TestServer.h"

extern char** environ;

namespace {

namespace fs = boost::filesystem;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::TestServer;
using Velmora::TestSupport::WriteFile;

const char* const kUsage =
    "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct -- \"/Application/Velmora/My Product.app\" myarg1 myarg2\n";
const int kRunTimeoutMs = 90000;

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Runs a shell command and returns its standard output without the trailing newline.
std::string Shell(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int result = ::pclose(pipe);
    if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    return output;
}

bool WaitFor(const std::function<bool()>& condition, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

std::string FileText(const fs::path& path) {
    return fs::exists(path) ? ReadFile(path) : std::string();
}

// A port on 127.0.0.1 that nothing listens on.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// One run of the updater binary, its output in files, killed when the test leaves it running.
class UpdaterProcess {
public:
    UpdaterProcess(const fs::path& folder, const fs::path& home, const fs::path& record,
                   const std::vector<std::string>& arguments)
        : m_out(folder / "stdout.txt"), m_err(folder / "stderr.txt") {
        const std::vector<std::pair<std::string, std::string>> overrides = {
            {"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"UPDATER_LOG_LEVEL", "info"},
            {"UPDATER_TEST_RECORD", record.string()},
        };
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            bool overridden = false;
            for (const auto& [name, value] : overrides) overridden |= text.rfind(name + "=", 0) == 0;
            if (!overridden) environment.push_back(text);
        }
        for (const auto& [name, value] : overrides) environment.push_back(name + "=" + value);

        std::vector<std::string> argv = {UPDATER_BINARY};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> argvPointers;
        for (auto& a : argv) argvPointers.push_back(a.data());
        argvPointers.push_back(nullptr);
        std::vector<char*> envPointers;
        for (auto& e : environment) envPointers.push_back(e.data());
        envPointers.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int error =
            ::posix_spawn(&m_pid, UPDATER_BINARY, &actions, nullptr, argvPointers.data(), envPointers.data());
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) m_pid = -1;
    }

    ~UpdaterProcess() {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

    UpdaterProcess(const UpdaterProcess&) = delete;
    UpdaterProcess& operator=(const UpdaterProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    // The exit status (128 + signal for a killed process), or nothing on time-out.
    std::optional<int> Wait(int timeoutMs = kRunTimeoutMs) {
        if (m_status || m_pid <= 0) return m_status;
        WaitFor(
            [this] {
                int status = 0;
                if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return false;
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            },
            timeoutMs);
        return m_status;
    }

    std::string Out() const { return FileText(m_out); }
    std::string Err() const { return FileText(m_err); }

private:
    fs::path m_out;
    fs::path m_err;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// Answers GET requests for `body`, honouring "Range: bytes=N-".
TestServer::Response RangedAnswer(const std::string& body, const TestServer::Request& request) {
    TestServer::Response response;
    const std::string range = request.Header("Range");
    if (range.rfind("bytes=", 0) == 0) {
        const std::size_t offset = std::stoull(range.substr(6));
        if (offset >= body.size()) {
            response.status = 416;
            response.headers.push_back({"Content-Range", "bytes */" + std::to_string(body.size())});
            return response;
        }
        response.status = 206;
        response.headers.push_back({"Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                         std::to_string(body.size() - 1) + "/" +
                                                         std::to_string(body.size())});
        response.body = body.substr(offset);
    } else {
        response.body = body;
    }
    return response;
}

class UpdaterEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            GTEST_SKIP() << "needs an X display (the test command runs the tests under xvfb-run)";
        }
        fs::create_directories(Home());
    }

    fs::path Home() const { return m_dir / "home"; }
    fs::path Downloads() const { return Home() / "Downloads"; }
    fs::path Record() const { return m_dir / "record"; }
    fs::path InstallerRuns() const { return m_dir / "installer-runs"; }

    // A shell-script installer that appends "run: [arg] [arg]..." to InstallerRuns(), exits with
    // `silentExit` when its first argument is /VERYSILENT and with `interactiveExit` otherwise,
    // padded with comment lines to about `size` bytes.
    std::string MakeInstaller(int silentExit, int interactiveExit, std::size_t size) const {
        std::string script = "#!/bin/sh\n{ printf 'run:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> " +
                             ShellQuote(InstallerRuns().string()) + "\n" +
                             "if [ \"$1\" = /VERYSILENT ]; then exit " + std::to_string(silentExit) + "; fi\n" +
                             "exit " + std::to_string(interactiveExit) + "\n";
        std::size_t line = 0;
        while (script.size() < size) {
            script += "# padding line " + std::to_string(line++) + " " + std::string(60, 'x') + "\n";
        }
        return script;
    }

    // Publishes `installer` as release `version` of `sku` with tools/publish.py, serves the
    // resources answer, and returns the path of the installer's URL (its serving is up to the test).
    std::string Publish(TestServer& server, const std::string& sku, const std::string& version,
                        const std::string& installer, const std::string& fileName = "ProductSetup.sh") {
        const fs::path file = m_dir / "release" / fileName;
        WriteFile(file, installer);
        int status = -1;
        const std::string output =
            Shell("python3 " + ShellQuote(PUBLISH_TOOL) + " --out " + ShellQuote((m_dir / "www").string()) +
                      " --sku " + sku + " --version " + version + " --base-url " + server.BaseUrl() + " " +
                      ShellQuote(file.string()) + " 2>&1",
                  &status);
        EXPECT_EQ(status, 0) << output;
        const std::string answerPath = "/api/resources/soft/" + sku + "/windows/latest";
        TestServer::Response answer;
        answer.body = FileText(m_dir / "www" / answerPath);
        answer.headers.push_back({"Content-Type", "application/json"});
        server.SetResponse(answerPath, answer);
        EXPECT_EQ(FileText(m_dir / "www/files" / sku / version / fileName), installer);
        return "/files/" + sku + "/" + version + "/" + fileName;
    }

    std::unique_ptr<UpdaterProcess> Run(const std::vector<std::string>& arguments) {
        auto process = std::make_unique<UpdaterProcess>(m_dir.Path(), Home(), Record(), arguments);
        EXPECT_TRUE(process->Started());
        return process;
    }

    // The record of the relaunched product: its argv, argv[0] included.
    std::vector<std::string> RecordedArguments() const {
        std::vector<std::string> arguments;
        const std::string text = FileText(Record());
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\0', start);
            arguments.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return arguments;
    }

    std::set<std::string> RecordedDescriptors() const {
        std::set<std::string> fds;
        std::string text = FileText(fs::path(Record().string() + ".fds"));
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            fds.insert(text.substr(start, end - start));
            start = end + 1;
        }
        return fds;
    }

    // The window of the updater process `pid` once it is visible (empty when it never shows).
    static std::string WaitForWindow(pid_t pid, int timeoutMs = 30000) {
        std::string window;
        WaitFor(
            [&] {
                window = Shell("xdotool search --onlyvisible --pid " + std::to_string(pid) +
                               " --name '^Auto Update$' 2>/dev/null | head -1");
                return !window.empty();
            },
            timeoutMs);
        return window;
    }

    fs::path Screenshot(const std::string& window, const std::string& name) const {
        const fs::path file = m_dir / name;
        int status = -1;
        const std::string output = Shell("import -window " + window + " " + ShellQuote(file.string()) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << output;
        // UPDATER_E2E_SHOTS_DIR keeps the screenshots (the README's picture comes from there).
        if (const char* keep = std::getenv("UPDATER_E2E_SHOTS_DIR"); keep != nullptr && *keep != '\0') {
            boost::system::error_code ec;
            fs::create_directories(keep, ec);
            fs::copy_file(file, fs::path(keep) / name, fs::copy_options::overwrite_existing, ec);
        }
        return file;
    }

    static std::string PixelHex(const fs::path& image, int x, int y) {
        return Shell("convert " + ShellQuote(image.string()) + " -format '%[hex:p{" + std::to_string(x) + "," +
                     std::to_string(y) + "}]' info:");
    }

    // Standard deviation of the grey levels in a region: 0 for a plain area, more where text is.
    static double RegionDeviation(const fs::path& image, int x, int y, int w, int h) {
        const std::string text = Shell("convert " + ShellQuote(image.string()) + " -crop " + std::to_string(w) + "x" +
                                       std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y) +
                                       " +repage -colorspace Gray -format '%[fx:standard_deviation]' info:");
        return text.empty() ? -1.0 : std::stod(text);
    }

    std::size_t FileRequests(const TestServer& server, const std::string& path) const {
        return server.RequestsFor(path).size();
    }

    TempDir m_dir;
};

TEST_F(UpdaterEndToEndTest, CommandLineIsReadExactlyAndBadOnesGetTheUsage) {
    TestServer server;  // no product is known: every accepted command line ends with status 1
    const std::string url = server.BaseUrl();

    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        bool usage;
        std::vector<std::string> requested;  // resources paths asked for, in order
    };
    const std::string r = "/api/resources/soft/";
    const Case cases[] = {
        {"no arguments", {}, true, {}},
        {"lone option", {"--product-sku"}, true, {}},
        {"empty SKU", {"--server", url, "--product-sku", ""}, true, {}},
        {"options only after --", {"--", "--product-sku", "A"}, true, {}},
        {"names match case", {"--server", url, "--Product-Sku", "A"}, true, {}},
        {"--server taken as SKU", {"--server", url, "--product-sku", "--server", "X"}, false,
         {r + "--server/windows/latest"}},
        {"repeated option: the last wins", {"--server", url, "--product-sku", "A", "--product-sku", "B"}, false,
         {r + "B/windows/latest"}},
        {"options after -- are relaunch arguments",
         {"--server", url, "--product-sku", "A", "--", "--product-sku", "B"}, false, {r + "A/windows/latest"}},
        {"unknown arguments ignored", {"stray", "--server", url, "-x", "--product-sku", "C"}, false,
         {r + "C/windows/latest"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server.ClearRequests();
        auto process = Run(c.arguments);
        EXPECT_EQ(process->Wait(), 1);
        if (c.usage) {
            EXPECT_EQ(process->Out(), kUsage);
        } else {
            EXPECT_EQ(process->Out().find("Usage:"), std::string::npos) << process->Out();
        }
        std::vector<std::string> requested;
        for (const auto& request : server.Requests()) requested.push_back(request.target);
        EXPECT_EQ(requested, c.requested);
        EXPECT_EQ(process->Err().find("Updater window shown"), std::string::npos)
            << "no window for a product that cannot be updated:\n" << process->Err();
        EXPECT_FALSE(fs::exists(Record()));
    }
}

TEST_F(UpdaterEndToEndTest, UnreachableServerEndsWithStatusOneAndNoWindow) {
    auto process = Run({"--server", "http://127.0.0.1:" + std::to_string(ClosedPort()), "--product-sku", "ABC-123",
                        "--", RELAUNCH_RECORDER});
    EXPECT_EQ(process->Wait(), 1);
    EXPECT_NE(process->Err().find("Could not connect to resources server."), std::string::npos) << process->Err();
    EXPECT_EQ(process->Err().find("Updater window shown"), std::string::npos) << process->Err();
    EXPECT_FALSE(fs::exists(Record()));
}

TEST_F(UpdaterEndToEndTest, CompleteUpdateRunsTheInstallerSilentlyCleansUpAndStartsTheProduct) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 20000);
    const std::string filePath = Publish(server, "ABC-123", "2.1.0.7", installer);
    server.ServeFile(filePath, installer);

    // The first relaunch argument written with quotes, as a product passes a path with blanks.
    const std::vector<std::string> relaunch = {"\"" + std::string(RELAUNCH_RECORDER) + "\"", "--updated", "",
                                               "two words", u8"\u00fcn\u00efc\u00f6de"};
    std::vector<std::string> arguments = {"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--"};
    arguments.insert(arguments.end(), relaunch.begin(), relaunch.end());
    auto process = Run(arguments);

    ASSERT_EQ(process->Wait(), 0) << process->Err();
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
    EXPECT_EQ(RecordedArguments(), relaunch) << "the product gets the relaunch arguments unchanged";
    EXPECT_EQ(RecordedDescriptors(), (std::set<std::string>{"0", "1", "2"}))
        << "no descriptor of the updater leaks into the product";
    const std::string signalSets = FileText(fs::path(Record().string() + ".signals"));
    EXPECT_NE(signalSets.find("SigBlk:\t0000000000000000\n"), std::string::npos)
        << "the product starts with no blocked signal:\n" << signalSets;
    const std::size_t ignored = signalSets.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos) << signalSets;
    EXPECT_EQ(std::stoull(signalSets.substr(ignored + 8, 16), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u)
        << "SIGPIPE keeps its default action in the product:\n" << signalSets;
    EXPECT_FALSE(fs::exists(Downloads() / "ProductSetup.sh"));
    EXPECT_FALSE(fs::exists(Downloads() / "ProductSetup.sh.confirm"));

    const std::string log = process->Err();
    EXPECT_NE(log.find("Updater window shown for ABC-123"), std::string::npos) << log;
    EXPECT_NE(log.find("Updater window message: Install in progress..."), std::string::npos) << log;
    EXPECT_EQ(log.find("Update failed."), std::string::npos) << log;
    EXPECT_EQ(FileRequests(server, filePath), 1u);
    EXPECT_GE(server.RequestsFor("/api/resources/soft/ABC-123/windows/latest").size(), 1u);
}

TEST_F(UpdaterEndToEndTest, InterruptedDownloadShowsItsProgressAndResumes) {
    TestServer server;
    const std::size_t size = 400000;
    const std::size_t cut = 200000;
    const std::string installer = MakeInstaller(0, 0, size);
    const std::string filePath = Publish(server, "ABC-123", "2.1.0.7", installer);
    int requests = 0;
    server.SetHandler(filePath, [&](const TestServer::Request& request) {
        TestServer::Response response = RangedAnswer(installer, request);
        if (++requests == 1) {
            // Half the file, then silence long enough to look at the window, then a clean close
            // before the announced length: an interruption, resumed like a broken connection.
            response.stallAfter = cut;
            response.stallMs = 6000;
        }
        return response;
    });

    auto process = Run({"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER, "go"});
    const std::string window = WaitForWindow(process->Pid());
    ASSERT_FALSE(window.empty()) << process->Err();
    ASSERT_TRUE(WaitFor([&] { return requests >= 1; }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the bar moves smoothly to its value
    const fs::path shot = Screenshot(window, "downloading.png");

    // The bar spans x 10..289 at y 45..74 and is filled to about half (cut / size) from the left.
    const double fraction = static_cast<double>(cut) / static_cast<double>(installer.size());
    EXPECT_EQ(PixelHex(shot, 10 + static_cast<int>(280 * (fraction - 0.15)), 50), "ADD8E6");
    EXPECT_EQ(PixelHex(shot, 10 + static_cast<int>(280 * (fraction + 0.15)), 50), "EEEEEE");
    EXPECT_EQ(PixelHex(shot, 5, 5), "D3D3D3") << "light grey window";
    EXPECT_GT(RegionDeviation(shot, 0, 0, 300, 45), 0.01) << "the message is drawn";

    ASSERT_EQ(process->Wait(), 0) << process->Err();
    const auto fileRequests = server.RequestsFor(filePath);
    ASSERT_EQ(fileRequests.size(), 2u);
    EXPECT_EQ(fileRequests[0].Header("Range"), "");
    const std::string range = fileRequests[1].Header("Range");
    ASSERT_EQ(range.rfind("bytes=", 0), 0u) << range;
    const long long offset = std::stoll(range.substr(6));
    EXPECT_GT(offset, 0) << "resumed, not restarted";
    EXPECT_LE(offset, static_cast<long long>(cut)) << range;
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
    EXPECT_EQ(RecordedArguments(), (std::vector<std::string>{RELAUNCH_RECORDER, "go"}));
}

TEST_F(UpdaterEndToEndTest, DownloadThatKeepsStoppingFailsAfterFiveResumesWithoutRelaunch) {
    TestServer server;
    const std::string installer = MakeInstaller(0, 0, 300000);
    const std::string filePath = Publish(server, "ABC-123", "2.1.0.7", installer);
    std::atomic<int> requests{0};
    server.SetHandler(filePath, [&](const TestServer::Request& request) {
        TestServer::Response response = RangedAnswer(installer, request);
        // Broken connections and clean closes before the announced length, in turn: both count
        // as interruptions.
        response.closeAfter = 40000;
        response.reset = ++requests % 2 == 0;
        return response;
    });

    auto process = Run({"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER});
    ASSERT_EQ(process->Wait(), 0) << process->Err();
    EXPECT_EQ(FileRequests(server, filePath), 6u) << "the first attempt and five resumes\n" << process->Err();
    EXPECT_NE(process->Err().find("Updater window message: Update failed."), std::string::npos) << process->Err();
    EXPECT_FALSE(fs::exists(InstallerRuns())) << "nothing is installed";
    EXPECT_FALSE(fs::exists(Record())) << "the product is not started again";
}

TEST_F(UpdaterEndToEndTest, FailedInstallOffersBothButtonsAndQuitEndsWithoutRelaunch) {
    TestServer server;
    const std::string installer = MakeInstaller(3, 0, 20000);
    server.ServeFile(Publish(server, "ABC-123", "2.1.0.7", installer), installer);

    auto process = Run({"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER});
    ASSERT_TRUE(WaitFor([&] { return process->Err().find("Updater window offers") != std::string::npos; }, 60000))
        << process->Err();
    const std::string window = WaitForWindow(process->Pid());
    ASSERT_FALSE(window.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const fs::path shot = Screenshot(window, "install-failed.png");
    EXPECT_GT(RegionDeviation(shot, 20, 51, 110, 24), 0.01) << "\"Launch Installer\" is drawn";
    EXPECT_GT(RegionDeviation(shot, 170, 51, 110, 24), 0.01) << "\"Quit\" is drawn";
    EXPECT_NE(process->Err().find("Updater window message: Install failed."), std::string::npos);

    // A real click in the middle of "Quit" (170 + 55, 51 + 12).
    Shell("xdotool mousemove --window " + window + " 225 63 click 1");
    ASSERT_EQ(process->Wait(30000), 0) << process->Err();
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\n");
    EXPECT_FALSE(fs::exists(Record())) << "quitting does not start the product";
}

TEST_F(UpdaterEndToEndTest, LaunchInstallerAfterAFailedInstallRunsItInteractivelyAndRelaunches) {
    TestServer server;
    const std::string installer = MakeInstaller(3, 0, 20000);  // fails silently, succeeds interactively
    server.ServeFile(Publish(server, "ABC-123", "2.1.0.7", installer), installer);

    auto process = Run({"--server", server.BaseUrl(), "--product-sku", "ABC-123", "--", RELAUNCH_RECORDER, "again"});
    ASSERT_TRUE(WaitFor([&] { return process->Err().find("Updater window offers") != std::string::npos; }, 60000))
        << process->Err();
    const std::string window = WaitForWindow(process->Pid());
    ASSERT_FALSE(window.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // A real click in the middle of "Launch Installer" (20 + 55, 51 + 12).
    Shell("xdotool mousemove --window " + window + " 75 63 click 1");
    ASSERT_EQ(process->Wait(30000), 0) << process->Err();
    EXPECT_EQ(FileText(InstallerRuns()), "run: [/VERYSILENT]\nrun:\n") << "the second run has its own interface";
    EXPECT_EQ(RecordedArguments(), (std::vector<std::string>{RELAUNCH_RECORDER, "again"}));
    EXPECT_FALSE(fs::exists(Downloads() / "ProductSetup.sh"));
}

}  // namespace
