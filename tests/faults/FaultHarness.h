#pragma once
// Harness of the fault matrix: one CaseRun per case, with its own temporary HOME, test server,
// release, installer script and runs of the real `updater` binary. While the updater runs, a
// watcher checks that no ".confirm" file ever lies beside a file other than the verified release;
// after each run the ending is classified and the outcome rules are checked: what the installer
// ran (its bytes, read at its end, must hash to the release, or to an earlier one a revert installs again) and with which signal state, that every file in Downloads before the first run is left as
// it was, that nothing of the updater's stays after an installation, and that standard error
// holds no raw control character. A CaseRun is used
// by one thread; the mouse pointer is shared by all cases and taken under a lock (PressButton).

#include <sys/types.h>

#include <boost/filesystem.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/NetworkNamespace.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"
#include "support/UpdaterProcess.h"

namespace Velmora::Faults {

namespace fs = boost::filesystem;
using TestSupport::TestServer;

// How one run of the updater ended, as seen from outside.
enum class Ending {
    Installed,          // the installer ran on the verified file and the product was started again
    UpdateFailed,       // "Update failed.": nothing installed, no relaunch
    InstallFailedQuit,  // "Install failed." (exit status 4): the user pressed "Quit" or closed the window
    ClosedByUser,       // the user closed the window while the updater worked
    NotStarted,         // status 1 before any window: the product could not be updated
    Killed,             // killed by the test on purpose
    Reverted,           // status 5: the product did not start, the earlier release was installed again
    NotReverted,        // status 6: the product did not start, and the earlier release could not be installed
    Other,
};
const char* EndingText(Ending ending);

// What the installer script does in each of its two modes. Before it ends (or kills itself) it
// notes the SHA-256 of the bytes it ran, read at that moment through the name its interpreter
// was given ("ran: sha256=...").
struct InstallerScript {
    // WaitForRelease: waits for InstallerReleaseFile(), then exits with its mode's status.
    enum class Action { Exit, KillSelf, HangUntilReleased, WaitForRelease };
    Action silent = Action::Exit;
    int silentExit = 0;
    Action interactive = Action::Exit;
    int interactiveExit = 0;
    std::size_t size = 200000;  // padded with comment lines to about this many bytes
    // What a silent run installs: "<version> <behaviour>" for the product (the relaunch recorder)
    // to read; nothing when empty.
    std::string product;
};

std::string Md5OfFile(const fs::path& path);  // "" when unreadable

// The shared helpers, under the names the cases use.
using TestSupport::Shell;
using TestSupport::ShellQuote;
using TestSupport::UpdaterProcess;
using TestSupport::WaitFor;
using TestSupport::WaitForWindow;

// A tmpfs mounted on a folder for the case's life (root / CAP_SYS_ADMIN only).
class TmpfsMount {
public:
    TmpfsMount(const fs::path& folder, const std::string& options, bool readOnly = false);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool Ok() const { return m_ok; }
    const std::string& Reason() const { return m_reason; }

private:
    fs::path m_folder;
    bool m_ok = false;
    std::string m_reason;
};

// The network namespace the cases share (see TestSupport::NetworkNamespace), made on first use.
class NetNamespace : public TestSupport::NetworkNamespace {
public:
    static NetNamespace& Get();

private:
    NetNamespace();
};

// A real click at (x, y) of `window`, moved first to a place of its own on the screen where no
// other updater window can cover it. Serialised across cases.
bool PressButton(const std::string& window, int x, int y);
// Button centres in the updater window.
constexpr int kLaunchInstallerX = 75;
constexpr int kQuitX = 225;
constexpr int kButtonY = 63;

class CaseRun {
public:
    explicit CaseRun(std::string name);
    ~CaseRun();
    CaseRun(const CaseRun&) = delete;
    CaseRun& operator=(const CaseRun&) = delete;

    const std::string& Name() const { return m_name; }
    fs::path Dir() const { return m_dir.Path(); }
    fs::path Home() const { return m_dir / "home"; }
    fs::path Downloads() const { return m_downloads; }
    fs::path Record() const { return m_dir / "record"; }
    fs::path Runs() const { return m_dir / "installer-runs"; }
    fs::path InstallerPidFile() const { return m_dir / "installer.pid"; }
    fs::path InstallerReleaseFile() const { return m_dir / "installer.release"; }
    // What the product reads at its start (its version and behaviour; see the relaunch recorder).
    fs::path ProductFile() const { return m_dir / "product"; }
    static const char* Sku() { return "FAULT-1"; }
    static const char* AnswerPath() { return "/api/resources/soft/FAULT-1/windows/latest"; }

    // The plain HTTP server, or one with other options (made before Publish).
    TestServer& Server();
    TestServer& UseServer(const TestServer::Options& options);

    std::string MakeInstaller(const InstallerScript& script) const;
    // Makes `body` the release: the resources answer names it (size, MD5) at FilePath(); the
    // file itself is served by the case (ServeRelease or its own handler). Returns FilePath().
    std::string Publish(const std::string& body, const std::string& fileName = "ProductSetup.sh");
    // The answer item for the published release, with members replaced or added (raw JSON
    // values).
    std::string AnswerJson(const std::vector<std::pair<std::string, std::string>>& replaced = {}) const;
    // A delta update of the published release: `old` becomes the product's base as a complete
    // installation of it leaves it, and the answer lists `patch` (served by the case at
    // PatchPath()) as the patch from it, with `patch`'s own size and SHA-256.
    void OfferPatch(const std::string& old, const std::string& patch);
    static const char* PatchPath() { return "/patches/FAULT-1/release.zst"; }
    // The product's base of delta updates, and the file itself.
    fs::path BaseFolder() const { return Home() / ".cache/updater/releases" / Sku(); }
    // `installer` as release 2.1.0.6, installed here before: the product's base, as a complete
    // installation of it leaves it, so that the published release keeps it to go back to. Its MD5
    // may be run as well (a revert runs it).
    void PlantEarlierRelease(const std::string& installer);
    // Another checksum whose file may run (the installer of an earlier release, for a revert).
    void AllowInstallerChecksum(const std::string& md5) { m_allowedChecksums.push_back(md5); }
    void ServeRelease(TestServer::Response shape = TestServer::Response(), bool ignoreRange = false);
    const std::string& FilePath() const { return m_filePath; }
    const std::string& Release() const { return m_release; }
    // The checksum the answer announces; only a file with this MD5 may be confirmed or run.
    const std::string& Checksum() const { return m_checksum; }
    void SetChecksum(const std::string& checksum) { m_checksum = checksum; }
    // The installer's name in Downloads when it is free, and the name of its partial download.
    fs::path DownloadedFile() const { return m_downloads / m_fileName; }
    fs::path PartialFile() const { return fs::path(DownloadedFile().string() + ".part"); }
    // The record of what the updater made, as the updater keeps it for the case's product.
    fs::path DownloadRecordPath() const;

    // Downloads elsewhere (through the XDG user-dirs file); the folder is not created.
    void SetDownloadsFolder(const fs::path& folder);
    void AddEnvironment(const std::string& name, const std::string& value);

    // Starts the updater for the case's product with a relaunch command; one run at a time.
    UpdaterProcess& Start();
    UpdaterProcess& Process() { return *m_process; }
    // Starts a second updater of the same product, with the same arguments and environment, while
    // the run started by Start goes on; its output goes to files of its own.
    UpdaterProcess& StartSecond();
    // Waits for the second updater to end and checks what it must have done: nothing of the
    // first one's touched, no request of its own, its line "An update of <SKU> is already running"
    // shown in a window of its own (never a progress view) and on standard error, status 7.
    void FinishSecond(int timeoutMs);
    std::string SecondLog() const;
    // Waits for the run to end (killing it after timeoutMs), classifies it and checks the rules.
    Ending Finish(int timeoutMs);
    std::string Log() const;  // standard error of the last run (the log at level info)
    std::string Out() const;
    bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
    void MarkClosedByUser() { m_closedByUser = true; }
    void MarkKilled() { m_killed = true; }
    // The case itself puts a foreign file beside a confirm file (a swap after verification): the
    // confirm-file rule no longer applies; the rule on what the installer ran still does.
    void MarkFileSwapped() { m_fileSwapped = true; }
    // A partial download of the updater's own for the published release, as an earlier run left
    // it: the file (not one of the user's, so not held to stay as it was) and its record.
    void WriteOwnPartial(const std::string& bytes);
    // A name in Downloads that may still be there after an installation (a file the case put
    // there during the run, or the confirm file that belongs to an installer swapped away).
    void AllowLeftover(const std::string& name) { m_allowedLeftovers.push_back(name); }

    // Lines the installer script wrote: "run: ARGS md5=..." and "exit N".
    std::vector<std::string> InstallerRuns() const;
    // All of them, with the "signals: SigBlk:... SigIgn:..." line each run writes after "run:"
    // and the "ran: sha256=..." line it writes before it ends.
    std::vector<std::string> InstallerLines() const;
    std::size_t FileRequests() const;

    void Expect(Ending expected, Ending actual);
    void Check(bool condition, const std::string& failure);
    void Fail(const std::string& failure) { m_failures.push_back(failure); }
    void Note(const std::string& text);
    void Skip(const std::string& reason) { m_skipped = reason; }

    bool Ok() const { return m_failures.empty(); }
    const std::vector<std::string>& Failures() const { return m_failures; }
    const std::string& Notes() const { return m_notes; }
    const std::string& Skipped() const { return m_skipped; }
    double Seconds() const { return m_seconds; }
    Ending LastEnding() const { return m_lastEnding; }

private:
    void Watch();
    void CheckConfirmedFiles(const char* when);
    // What Downloads held when the first run started, entry by entry; then the rules on it.
    std::map<std::string, std::string> DownloadsNow() const;
    void CheckDownloads(Ending ending);
    void CheckStandardError();

    std::string m_name;
    TestSupport::TempDir m_dir;
    fs::path m_downloads;
    std::unique_ptr<TestServer> m_server;
    std::string m_release;
    std::string m_checksum;
    std::string m_fileName;
    std::string m_filePath;
    std::vector<std::pair<std::string, std::string>> m_environment;
    // The updater's arguments and environment (each run of the case gets the same).
    std::unique_ptr<UpdaterProcess> MakeProcess(const std::string& suffix);

    std::unique_ptr<UpdaterProcess> m_process;
    std::unique_ptr<UpdaterProcess> m_second;
    int m_runIndex = 0;
    std::thread m_watcher;
    std::atomic<bool> m_watching{false};
    std::vector<std::string> m_watchFailures;  // written by the watcher thread only while it runs
    bool m_closedByUser = false;
    bool m_killed = false;
    std::atomic<bool> m_fileSwapped{false};
    std::optional<std::map<std::string, std::string>> m_downloadsBefore;
    std::vector<std::string> m_allowedLeftovers;
    std::vector<std::string> m_allowedChecksums;
    std::vector<std::string> m_allowedSha256s;  // the earlier release's, which a revert runs
    std::vector<std::string> m_ownFiles;  // the updater's, planted by the case
    std::vector<std::string> m_failures;
    std::string m_notes;
    std::string m_skipped;
    double m_seconds = 0.0;
    Ending m_lastEnding = Ending::Other;
};

}  // namespace Velmora::Faults
