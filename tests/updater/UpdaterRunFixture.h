#pragma once
// The fixture of the tests that run the real `updater` binary: a temporary folder with HOME and
// the Downloads folder, shell-script installers that record their runs, releases published with
// tools/publish.py and served by the in-process test server, the record of the product the
// updater starts again, and screenshots of its window. Used by one test at a time.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/TestEnvironment.h"
#include "support/TestServer.h"
#include "support/UpdaterProcess.h"

namespace Velmora::TestSupport {

class UpdaterRunTest : public ::testing::Test {
protected:
    void SetUp() override { boost::filesystem::create_directories(Home()); }

    boost::filesystem::path Home() const { return m_dir / "home"; }
    boost::filesystem::path Downloads() const { return Home() / "Downloads"; }
    boost::filesystem::path Record() const { return m_dir / "record"; }
    boost::filesystem::path InstallerRuns() const { return m_dir / "installer-runs"; }

    // The machine forgets what it installed (its installed-version record): the same release is
    // installed again by the next run, as on a fresh machine.
    void ForgetInstalledVersion() const { boost::filesystem::remove_all(Home() / ".local/state/updater/installed"); }

    // A shell-script installer that appends "run: [arg] [arg]..." to InstallerRuns(), exits with
    // `silentExit` when its first argument is /VERYSILENT (after `silentSeconds` of work, then
    // appending "done") and with `interactiveExit` otherwise, padded with comment lines to about
    // `size` bytes.
    std::string MakeInstaller(int silentExit, int interactiveExit, std::size_t size, int silentSeconds = 0) const {
        const std::string runs = ShellQuote(InstallerRuns().string());
        const std::string work =
            silentSeconds > 0 ? "sleep " + std::to_string(silentSeconds) + "; echo done >> " + runs + "; " : "";
        std::string script = "#!/bin/sh\n{ printf 'run:'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; echo; } >> " +
                             runs + "\n" + "if [ \"$1\" = /VERYSILENT ]; then " + work + "exit " +
                             std::to_string(silentExit) + "; fi\n" + "exit " + std::to_string(interactiveExit) + "\n";
        std::size_t line = 0;
        while (script.size() < size) {
            script += "# padding line " + std::to_string(line++) + " " + std::string(60, 'x') + "\n";
        }
        return script;
    }

    // Publishes `installer` as release `version` of `sku` with tools/publish.py (with its
    // `options`, such as "--rollout 50"), serves the resources answer, and returns the path of the
    // installer's URL (its serving is up to the test).
    std::string Publish(TestServer& server, const std::string& sku, const std::string& version,
                        const std::string& installer, const std::string& fileName = "ProductSetup.sh",
                        const std::string& options = std::string()) {
        const boost::filesystem::path file = m_dir / "release" / fileName;
        WriteFile(file, installer);
        int status = -1;
        const std::string output =
            Shell("python3 " + ShellQuote(PUBLISH_TOOL) + " --out " + ShellQuote((m_dir / "www").string()) +
                      " --sku " + sku + " --version " + version + " --base-url " + server.BaseUrl() + " " +
                      options + " " + ShellQuote(file.string()) + " 2>&1",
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

    // errFile: where standard error goes (default: stderr.txt in the test folder).
    std::unique_ptr<UpdaterProcess> Run(const std::vector<std::string>& arguments,
                                        const std::vector<std::pair<std::string, std::string>>& environment = {},
                                        const boost::filesystem::path& errFile = boost::filesystem::path()) {
        auto process = std::make_unique<UpdaterProcess>(UPDATER_BINARY, Home(), m_dir / "stdout.txt",
                                                        errFile.empty() ? m_dir / "stderr.txt" : errFile, Record(),
                                                        arguments, environment);
        EXPECT_TRUE(process->Started());
        return process;
    }

    // What the updater prints for --help and a missing SKU, in English.
    static std::string UsageText() {
        return "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
               "Updates one product: downloads, checks and installs its latest release, then starts it again.\n"
               "Example: updater --product-sku myproduct -- \"/opt/My Product/myproduct\" myarg1 myarg2\n"
               "Options:\n"
               "  --product-sku SKU            the product to update (required)\n"
               "  --server HOST                the resources server (default: " UPDATER_DEFAULT_SERVER
               "); a host without a scheme is asked over plain HTTP\n"
               "  --no-window                  no window: messages and progress on standard error (also without a "
               "display)\n"
               "  --installed-version VERSION  the product's installed version: no update unless a newer one\n"
               "  --channel NAME               the release channel to ask (default: latest)\n"
               "  --allow-downgrade            allow a release older than the one installed before, for this run\n"
               "  --check                      print what an update would do as JSON; change nothing\n"
               "  --health-seconds N           watch the updated product for N seconds and go back if it fails "
               "(default: 30)\n"
               "  -h, --help                   print this help and exit\n"
               "  --version                    print the version and exit\n"
               "  -- RELAUNCH_ARG ...          the program to start after the update, and its arguments\n";
    }

    // The record of the relaunched product: its argv, argv[0] included.
    std::vector<std::string> RecordedArguments() const { return Split(FileText(Record()), '\0'); }

    std::set<std::string> RecordedDescriptors() const {
        const std::vector<std::string> fds = Split(FileText(boost::filesystem::path(Record().string() + ".fds")), '\n');
        return std::set<std::string>(fds.begin(), fds.end());
    }

    // The pieces of `text` that each end with `separator` (the last one may lack it).
    static std::vector<std::string> Split(const std::string& text, char separator) {
        std::vector<std::string> pieces;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find(separator, start);
            if (end == std::string::npos) end = text.size();
            pieces.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return pieces;
    }

    // The environment of a run without a display.
    static std::vector<std::pair<std::string, std::string>> NoDisplay() {
        return {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    }

    // The lines of a download to its end on a file, in a language: "<label> 10 %" ... "<label> 100 %".
    static std::string ProgressLines(const std::string& label = "Progress:") {
        std::string lines;
        for (int step = 10; step <= 100; step += 10) {
            const std::string figure = std::to_string(step);
            lines += label + " " + std::string(3 - figure.size(), ' ') + figure + " %\n";
        }
        return lines;
    }

    // Standard error without the log's lines: what the user reads.
    static std::string WithoutLog(const std::string& err) {
        std::string text;
        std::size_t start = 0;
        while (start < err.size()) {
            std::size_t end = err.find('\n', start);
            end = end == std::string::npos ? err.size() : end + 1;
            if (err.compare(start, 5, "[LOG]") != 0) text += err.substr(start, end - start);
            start = end;
        }
        return text;
    }

    boost::filesystem::path Screenshot(const std::string& window, const std::string& name) const {
        const boost::filesystem::path file = m_dir / name;
        int status = -1;
        const std::string output =
            Shell("import -window " + window + " " + ShellQuote(file.string()) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << output;
        // UPDATER_E2E_SHOTS_DIR keeps the screenshots (the README's picture comes from there).
        if (const char* keep = std::getenv("UPDATER_E2E_SHOTS_DIR"); keep != nullptr && *keep != '\0') {
            boost::system::error_code ec;
            boost::filesystem::create_directories(keep, ec);
            boost::filesystem::copy_file(file, boost::filesystem::path(keep) / name,
                                         boost::filesystem::copy_options::overwrite_existing, ec);
        }
        return file;
    }

    // Screenshots of `window` until one shows what `ready` looks for (the window paints in its
    // own time) or timeoutMs passed; the last one.
    boost::filesystem::path ScreenshotWhen(const std::string& window, const std::string& name,
                            const std::function<bool(const boost::filesystem::path&)>& ready, int timeoutMs) const {
        boost::filesystem::path shot;
        WaitFor([&] { return ready(shot = Screenshot(window, name)); }, timeoutMs, 100);
        return shot;
    }

    std::size_t FileRequests(const TestServer& server, const std::string& path) const {
        return server.RequestsFor(path).size();
    }

    TempDir m_dir;
};

}  // namespace Velmora::TestSupport
