/*
 * Drives the updater binary through a test case and judges from outside what it did. A generated
 * shell script plays the installer, a test server offers it, and a thread watches the downloads
 * folder while the updater runs. The evidence is the installer's own log, the record of the
 * restarted product, the exit status and standard error; Finish turns it into one Ending and
 * checks the parts against each other. Publish has to come before the calls that offer a patch,
 * serve the file or write a partial download, since they use the release it stores. Start then
 * begins a run and Finish closes it.
 */
#include "FaultHarness.h"

#include <signal.h>
#include <unistd.h>

#include <Poco/DigestEngine.h>
#include <Poco/MD5Engine.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/TerminalText.h"
#include "download/BaseCache.h"
#include "download/DownloadTarget.h"
#include "download/VerifiedFile.h"
#include "platform/FileAccess.h"
#include "support/OwnDownload.h"
#include "support/TestBytes.h"
#include "WindowRequests.h"

// Last: their macros (BLOCK_SIZE...) must not reach the other headers.
#include <sys/mount.h>
#include <sys/stat.h>

namespace Velmora::Faults {

using TestSupport::FileText;
using TestSupport::ReadFile;
using TestSupport::WriteFile;

namespace {

// With an error code nothing is thrown: a path that cannot be examined counts as absent, and so
// does a link whose target is missing.
bool Exists(const fs::path& path) {
    boost::system::error_code ec;
    return fs::exists(path, ec);
}

// One mutex for the whole process, made on first use, because the display has a single pointer
// that all cases share.
std::mutex& PointerMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// There is no default label, so a compiler that warns about unhandled enumerators points here when
// an Ending is added. The last return serves only values outside the enumeration.
const char* EndingText(Ending ending) {
    switch (ending) {
        case Ending::Installed: return "installed, product started again";
        case Ending::UpdateFailed: return "update failed, nothing installed";
        case Ending::InstallFailedQuit: return "install failed, user quit";
        case Ending::ClosedByUser: return "closed by the user";
        case Ending::NotStarted: return "not started (status 1)";
        case Ending::Killed: return "killed";
        case Ending::Reverted: return "did not start, earlier release installed again (status 5)";
        case Ending::NotReverted: return "did not start, earlier release not installed (status 6)";
        case Ending::Other: return "other";
    }
    return "?";
}

// Returns "" for a file that cannot be opened, which CheckConfirmedFiles takes as deleted in the
// meantime.
std::string Md5OfFile(const fs::path& path) {
    std::ifstream in(path.string(), std::ios::binary);
    if (!in) return std::string();
    Poco::MD5Engine md5;
    char buffer[65536];
    // The last block is usually short: read() then fails although bytes arrived, and gcount()
    // keeps them from being lost. For 100000 bytes the loop takes 65536, then 34464 with a failed
    // read, then 0 and ends.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        md5.update(buffer, static_cast<unsigned>(in.gcount()));
    }
    return Poco::DigestEngine::digestToHex(md5.digest());
}

// ---------------------------------------------------------------------------------------------

TmpfsMount::TmpfsMount(const fs::path& folder, const std::string& options, bool readOnly) : m_folder(folder) {
    boost::system::error_code ec;
    // An error here is not reported by itself: without the folder the mount below fails and
    // supplies the reason.
    fs::create_directories(folder, ec);
    const unsigned long flags = MS_NOSUID | MS_NODEV | (readOnly ? MS_RDONLY : 0);
    // Mounting needs privileges that a test machine may not grant, so a refusal is stored as a
    // reason with m_ok left false instead of being thrown.
    if (::mount("tmpfs", folder.c_str(), "tmpfs", flags, options.c_str()) != 0) {
        m_reason = std::string("mount -t tmpfs is not allowed here (") + std::strerror(errno) + ")";
        return;
    }
    m_ok = true;
}

TmpfsMount::~TmpfsMount() {
    // Only a mount made here is undone. MNT_DETACH takes it out of the tree at once even if some
    // process still has a file open on it, where a plain unmount would fail as busy.
    if (m_ok) ::umount2(m_folder.c_str(), MNT_DETACH);
}

// ---------------------------------------------------------------------------------------------

NetNamespace& NetNamespace::Get() {
    // Built on the first call and shared by all later ones; it is destroyed when the process
    // exits.
    static NetNamespace instance;
    return instance;
}

// Another subnet than the library's TLS test, which may run at the same time.
NetNamespace::NetNamespace() : NetworkNamespace("velmora-faults-", "vf", "10.214.") {}

// ---------------------------------------------------------------------------------------------

bool PressButton(const std::string& window, int x, int y) {
    // Held from the move to the click, since another thread moving the pointer in between would
    // send the click elsewhere. It also guards the map of places.
    std::lock_guard<std::mutex> lock(PointerMutex());
    // Every updater window opens in the middle of the screen: each window that gets clicked
    // moves to a place of its own in the rows above, where nothing else can cover it.
    static std::map<std::string, int> places;
    const auto found = places.find(window);
    // A window clicked before keeps its place; a new one takes the next of 16, and the seventeenth
    // starts again at 0. Place 5 is column 1 of row 1, so left is 320 and top is 110.
    const int place = found != places.end() ? found->second : static_cast<int>(places.size()) % 16;
    places[window] = place;
    const int left = (place % 4) * 320;
    const int top = (place / 4) * 110;
    int status = -1;
    Shell("xdotool windowmove " + window + " " + std::to_string(left) + " " + std::to_string(top) + " windowraise " +
              window + " 2>&1",
          &status);
    // The click goes where the window is now: wait until the display has it at its place.
    const std::string placed = "\nX=" + std::to_string(left) + "\nY=" + std::to_string(top) + "\n";
    const auto atPlace = [&] {
        return Shell("xdotool getwindowgeometry --shell " + window + " 2>&1").find(placed) != std::string::npos;
    };
    if (!WaitFor(atPlace, 10000)) return false;
    Shell("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
              " click 1 2>&1",
          &status);
    // True means that xdotool sent the click, not that the window reacted to it.
    return status == 0;
}

// ---------------------------------------------------------------------------------------------

CaseRun::CaseRun(std::string name) : m_name(std::move(name)), m_downloads(m_dir / "home" / "Downloads") {
    fs::create_directories(Home());
}

// The watcher goes first because it uses m_process and reads the folders. The updaters follow, and
// the server they talk to is the last to go.
CaseRun::~CaseRun() {
    m_watching = false;
    if (m_watcher.joinable()) m_watcher.join();
    m_second.reset();
    m_process.reset();
    m_server.reset();
}

TestServer& CaseRun::Server() {
    if (!m_server) m_server = std::make_unique<TestServer>();
    return *m_server;
}

// Replaces an earlier server together with the answers set on it, so it belongs before Publish,
// whose answer also contains the URL of the server in use.
TestServer& CaseRun::UseServer(const TestServer::Options& options) {
    m_server = std::make_unique<TestServer>(options);
    return *m_server;
}

// The script leaves its evidence in order: arguments and MD5, signals, process id, then the
// SHA-256 and "exit N" when its action ends. /VERYSILENT as the first argument selects the silent
// action, anything else the interactive one. A silent run writes the product file before its
// action, so that file is there even if the action then fails.
std::string CaseRun::MakeInstaller(const InstallerScript& script) const {
    const std::string runs = ShellQuote(Runs().string());
    // The bytes that ran, read at the end of the run: a change during the run shows too.
    const std::string ran = "  echo \"ran: sha256=$(sha256sum < \"$0\" | cut -c1-64)\" >> " + runs + "\n";
    // The script looks for the release file ten times a second, so a case decides when the
    // installer goes on by creating it.
    const std::string waitForRelease =
        "  while [ ! -e " + ShellQuote(InstallerReleaseFile().string()) + " ]; do sleep 0.1; done\n";
    // The exit line is written just before the exit itself, so a run that was cut off has none.
    // Finish relies on this when it wants "exit 0" as the last line.
    auto exitWith = [&](int code) {
        return ran + "  echo 'exit " + std::to_string(code) + "' >> " + runs + "; exit " + std::to_string(code) + "\n";
    };
    auto action = [&](InstallerScript::Action what, int code) -> std::string {
        switch (what) {
            case InstallerScript::Action::Exit:
                return exitWith(code);
            // The hash is still logged, but no exit line follows: the shell ends by SIGKILL.
            case InstallerScript::Action::KillSelf:
                return ran + "  kill -KILL $$\n";
            // Ends with 1 whatever exit code the script names; WaitForRelease is the variant that
            // ends with the given code.
            case InstallerScript::Action::HangUntilReleased:
                return waitForRelease + exitWith(1);
            case InstallerScript::Action::WaitForRelease:
                return waitForRelease + exitWith(code);
        }
        return std::string();
    };
    // Each run also notes the signals it found blocked and ignored (both must be none).
    std::string text = "#!/bin/sh\n"
                       "sum=$(md5sum < \"$0\" | cut -c1-32)\n"
                       "echo \"run: $* md5=$sum\" >> " + runs + "\n" +
                       "echo \"signals: $(grep -E '^Sig(Blk|Ign):' /proc/$$/status | tr -d '\\t' | tr '\\n' ' ')\" >> " +
                       runs + "\n" +
                       "echo $$ > " + ShellQuote(InstallerPidFile().string()) + "\n" +
                       "if [ \"$1\" = /VERYSILENT ]; then\n" +
                       (script.product.empty() ? std::string()
                                               : "  printf '%s\\n' " + ShellQuote(script.product) + " > " +
                                                     ShellQuote(ProductFile().string()) + "\n") +
                       action(script.silent, script.silentExit) + "fi\n" +
                       action(script.interactive, script.interactiveExit);
    // Comment lines bring the script up to the wanted size. A padding line is shorter than 100
    // bytes, so the loop cannot overshoot, and the last line fills the rest: at 900 bytes of 1000
    // it is "#", 98 times "x" and a line break. A script already longer than the wanted size stays
    // as it is.
    std::size_t line = 0;
    while (text.size() + 100 < script.size) {
        text += "# padding line " + std::to_string(line++) + " " + std::string(60, 'x') + "\n";
    }
    if (text.size() + 2 <= script.size) text += "#" + std::string(script.size - text.size() - 2, 'x') + "\n";
    return text;
}

std::string CaseRun::Publish(const std::string& body, const std::string& fileName) {
    // The server has to exist before AnswerJson runs, which uses m_server directly for its URLs.
    TestServer& server = Server();
    // The release, its MD5 and its path are stored before the answer is built from them; Finish
    // later judges the installer's log by the same values. Only the answer is set here, the file
    // itself is served by ServeRelease.
    m_release = body;
    m_checksum = TestSupport::Md5Of(body);
    m_fileName = fileName;
    m_filePath = "/files/" + std::string(Sku()) + "/2.1.0.7/" + fileName;
    TestServer::Response answer;
    answer.body = AnswerJson();
    answer.headers.push_back({"Content-Type", "application/json"});
    server.SetResponse(AnswerPath(), answer);
    return m_filePath;
}

// Values are raw JSON text, so a string brings its own quotes while a number or a list does not. A
// pair in `replaced` takes the place of the member with its name, or is added at the end: "size"
// with "5" changes the size, "deltas" adds a member.
std::string CaseRun::AnswerJson(const std::vector<std::pair<std::string, std::string>>& replaced) const {
    std::vector<std::pair<std::string, std::string>> members = {
        {"product_sku", "\"" + std::string(Sku()) + "\""},
        {"name", "\"Fault product\""},
        {"permalink", "\"" + m_server->Url(m_filePath) + "\""},
        {"version", "\"2.1.0.7\""},
        {"size", std::to_string(m_release.size())},
        {"checksum", "\"" + m_checksum + "\""},
        {"resources_site_link", "\"" + m_server->BaseUrl() + "/\""},
    };
    for (const auto& r : replaced) {
        const auto m = std::find_if(members.begin(), members.end(), [&](const auto& member) {
            return member.first == r.first;
        });
        if (m == members.end()) {
            members.push_back(r);
        } else {
            m->second = r.second;
        }
    }
    std::string item;
    for (const auto& m : members) item += (item.empty() ? "" : ", ") + ("\"" + m.first + "\": " + m.second);
    return "{\"resources\": [{" + item + "}]}\n";
}

// Makes `old` the installed base and announces a patch from it. The patch is only described, by
// URL, size and SHA-256; its bytes are not served here.
void CaseRun::OfferPatch(const std::string& old, const std::string& patch) {
    WriteFile(Dir() / "old-release", old);
    std::int64_t size = 0;
    Platform::FileHandle opened = Platform::OpenRegularFile((Dir() / "old-release").string(), size);
    const auto file = std::make_shared<const UpdateManager::VerifiedFile>(std::move(opened), size, TestSupport::Md5Of(old),
                                                                          TestSupport::Sha256Of(old));
    std::string error;
    if (!UpdateManager::BaseCache(BaseFolder().string()).Keep(*file, "2.1.0.6", "", &error)) {
        Fail("the base could not be planted: " + error);
    }
    // from_sha256 names the release the patch starts from, so it has to be the hash of the very
    // bytes kept as the base above.
    const std::string deltas = "[{\"from_sha256\": \"" + TestSupport::Sha256Of(old) + "\", \"permalink\": \"" +
                               m_server->Url(PatchPath()) + "\", \"size\": " + std::to_string(patch.size()) +
                               ", \"sha256\": \"" + TestSupport::Sha256Of(patch) + "\"}]";
    TestServer::Response answer;
    answer.body = AnswerJson({{"deltas", deltas}});
    answer.headers.push_back({"Content-Type", "application/json"});
    Server().SetResponse(AnswerPath(), answer);
}

void CaseRun::PlantEarlierRelease(const std::string& installer) {
    WriteFile(Dir() / "earlier-release", installer);
    std::int64_t size = 0;
    Platform::FileHandle opened = Platform::OpenRegularFile((Dir() / "earlier-release").string(), size);
    const UpdateManager::VerifiedFile file(std::move(opened), size, TestSupport::Md5Of(installer),
                                           TestSupport::Sha256Of(installer));
    std::string error;
    if (!UpdateManager::BaseCache(BaseFolder().string()).Keep(file, "2.1.0.6", "", &error)) {
        Fail("the earlier release could not be planted: " + error);
    }
    // Without these two entries Finish would fail a revert: it compares the MD5 in the "run:" line
    // and the SHA-256 in the "ran:" line with the offered release and these lists.
    AllowInstallerChecksum(TestSupport::Md5Of(installer));
    // A revert runs these bytes: they hash to the earlier release, not to the one offered.
    m_allowedSha256s.push_back(TestSupport::Sha256Of(installer));
}

void CaseRun::ServeRelease(TestServer::Response shape, bool ignoreRange) {
    Server().ServeFile(m_filePath, m_release, std::move(shape), ignoreRange);
}

// The folder changes in two places that have to agree: m_downloads for the checks here and
// user-dirs.dirs for the updater. It must be set before Start takes its first snapshot.
void CaseRun::SetDownloadsFolder(const fs::path& folder) {
    m_downloads = folder;
    WriteFile(Home() / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"" + folder.string() + "\"\n");
}

// Takes effect for updaters started afterwards, the second one included.
void CaseRun::AddEnvironment(const std::string& name, const std::string& value) {
    m_environment.emplace_back(name, value);
}

std::unique_ptr<UpdaterProcess> CaseRun::MakeProcess(const std::string& suffix) {
    // The system's default certificate store only, unless a case names a file.
    std::vector<std::pair<std::string, std::string>> environment = {
        {"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}, {"UPDATER_TEST_PRODUCT", ProductFile().string()}};
    // The case's own pairs come after the defaults; a name given in both is passed twice, in this
    // order.
    environment.insert(environment.end(), m_environment.begin(), m_environment.end());
    // The suffix gives each process its own output files, so a second updater or a later run does
    // not mix with the first one's log. What follows "--" is the command for the product; Finish
    // takes the existence of Record() as the sign that it was started.
    auto process = std::make_unique<UpdaterProcess>(
        UPDATER_BINARY, Home(), Dir() / ("stdout" + suffix + ".txt"), Dir() / ("stderr" + suffix + ".txt"), Record(),
        std::vector<std::string>{"--server", Server().BaseUrl(), "--product-sku", Sku(), "--", RELAUNCH_RECORDER,
                                 "relaunched"},
        environment);
    if (!process->Started()) Fail("the updater could not be started");
    return process;
}

// Runs beside the first updater with the same home and server. It gets no watcher and no snapshot,
// and the run index stays, so Log() still means the first one.
UpdaterProcess& CaseRun::StartSecond() {
    m_second = MakeProcess("-second");
    return *m_second;
}

void CaseRun::FinishSecond(int timeoutMs) {
    if (!m_second) return Fail("no second updater was started");
    const std::optional<int> status = m_second->Wait(timeoutMs);
    if (!status) {
        Fail("hang: the second updater still runs after " + std::to_string(timeoutMs / 1000) + " s");
        // After the kill a second wait collects the process, and the checks below are left out, as
        // they would only repeat the hang.
        m_second->Kill(SIGKILL);
        m_second->Wait(10000);
        return;
    }
    const std::string log = SecondLog();
    const std::string line = std::string("An update of ") + Sku() + " is already running";
    Check(!m_second->Signalled(), "the second updater crashed");
    Check(*status == 7, "the second updater ended with status " + std::to_string(*status) + " instead of 7");
    Check(log.find(line + "\n") != std::string::npos, "the second updater did not say \"" + line + "\"");
    Check(log.find(std::string("Updater window shown for ") + Sku() + ": another update of it is running") !=
              std::string::npos,
          "the second updater showed no window with its line");
    Check(log.find("Updater window message") == std::string::npos, "the second updater showed a progress view");
    // One request in total means that the second updater gave up before it asked the server for
    // anything.
    Check(Server().RequestsFor(AnswerPath()).size() == 1,
          std::to_string(Server().RequestsFor(AnswerPath()).size()) + " resources requests instead of the first's one");
    std::istringstream text(log);
    for (std::string entry; std::getline(text, entry);) {
        if (EscapeControls(entry) != entry) return Fail("a raw control character on the second's standard error");
    }
}

std::string CaseRun::SecondLog() const { return FileText(Dir() / "stderr-second.txt"); }

UpdaterProcess& CaseRun::Start() {
    // Run 1 writes stderr.txt and run 2 stderr-2.txt; Log() and Out() build the same names from
    // this index.
    ++m_runIndex;
    m_process = MakeProcess(m_runIndex == 1 ? "" : "-" + std::to_string(m_runIndex));
    // What the user had in Downloads before the updater ever ran.
    if (!m_downloadsBefore) {
        m_downloadsBefore = DownloadsNow();
        // A partial file planted as the updater's own may be continued, renamed or deleted, so it
        // is not among the files that must stay unchanged.
        for (const auto& own : m_ownFiles) m_downloadsBefore->erase(own);
    }
    m_closedByUser = false;
    m_killed = false;
    // Neither this list nor its accesses are locked: it is cleared before the thread starts and
    // read only after Finish has joined it.
    m_watchFailures.clear();
    m_watching = true;
    m_watcher = std::thread([this] { Watch(); });
    return *m_process;
}

void CaseRun::Watch() {
    bool failureClosed = false;
    while (m_watching.load()) {
        CheckConfirmedFiles("while running");
        // "Update failed." waits for the user (30 s at most): the user closes it at once.
        if (!failureClosed && LogHas("Updater window says why the update failed")) {
            // The log line can appear before the window is found. If the search or the close
            // request fails, failureClosed stays false and the next round tries again.
            const std::string window = WaitForWindow(m_process->Pid(), 5000);
            failureClosed = !window.empty() && TestSupport::RequestClose(window);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Every "X.confirm" in the Downloads folder must lie beside a file X with the announced MD5
// (or none: the installer is deleted just before its confirm file).
void CaseRun::CheckConfirmedFiles(const char* when) {
    if (m_fileSwapped) return;
    boost::system::error_code ec;
    // The updater adds and deletes entries during this walk, so errors end the loop through `ec`
    // instead of being thrown on the watcher's thread, where they would end the test program.
    for (fs::directory_iterator it(m_downloads, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path confirm = it->path();
        if (confirm.extension() != ".confirm") continue;
        // stem() drops only the last extension: "setup.exe.confirm" belongs to "setup.exe".
        const fs::path file = confirm.parent_path() / confirm.stem();
        if (!Exists(file)) continue;
        const std::string sum = Md5OfFile(file);
        // Hashing takes time, so the confirm file is looked for again afterwards: a pair deleted
        // during the hash proves nothing.
        if (sum.empty() || !Exists(confirm)) continue;  // deleted meanwhile
        // The watcher comes by about every 20 ms, and the limit keeps one wrong file from filling
        // the report.
        if (sum != m_checksum && m_watchFailures.size() < 3) {
            m_watchFailures.push_back(std::string("confirm file beside a wrong file (") + when + "): " +
                                      file.filename().string() + " has MD5 " + sum + ", " +
                                      std::to_string(fs::file_size(file, ec)) + " bytes");
        }
    }
}

Ending CaseRun::Finish(int timeoutMs) {
    Ending ending = Ending::Other;
    const std::optional<int> status = m_process->Wait(timeoutMs);
    // The watcher is stopped and joined first; from here on its findings and the folder are read
    // by this thread alone.
    m_watching = false;
    if (m_watcher.joinable()) m_watcher.join();
    CheckConfirmedFiles("after the run");
    for (const auto& failure : m_watchFailures) Fail(failure);
    m_seconds += m_process->Seconds();

    const std::string log = Log();
    // A hang ends the judgement here: the process is killed and collected, and the other checks
    // are skipped because the run has no proper end.
    if (!status) {
        Fail("hang: still running after " + std::to_string(timeoutMs / 1000) + " s");
        m_process->Kill(SIGKILL);
        m_process->Wait(10000);
        m_lastEnding = Ending::Other;
        return Ending::Other;
    }
    // A kill by the case is asked for first, as it would otherwise be reported as a crash.
    if (m_killed) {
        ending = Ending::Killed;
    } else if (m_process->Signalled()) {
        // A death by signal is given as 128 plus its number: 139 means signal 11. The ending stays
        // Other.
        Fail("crash: ended by signal " + std::to_string(*status - 128));
    } else if (*status == 5 || *status == 6) {
        // The product was started and did not start well: its record is there either way.
        ending = *status == 5 ? Ending::Reverted : Ending::NotReverted;
    } else if (Exists(Record())) {
        // The record outranks the messages in the log: if an attempt failed and a later one
        // succeeded, the run still counts as installed.
        ending = Ending::Installed;
    } else if (*status == 1 && log.find("Updater window shown") == std::string::npos) {
        ending = Ending::NotStarted;
    } else if (log.find("Updater window message: Install failed.") != std::string::npos) {
        ending = Ending::InstallFailedQuit;
    } else if (log.find("Updater window message: Update failed.") != std::string::npos) {
        ending = Ending::UpdateFailed;
    } else if (m_closedByUser) {
        // Asked last, so a run that ended with a failure message counts as that failure even when
        // the user closed the window.
        ending = Ending::ClosedByUser;
    }
    if (!m_killed && !m_process->Signalled()) {
        // Installed, ClosedByUser and Other are all expected to end with 0, the endings named
        // below with their own status.
        int expectedStatus = 0;
        if (ending == Ending::NotStarted) expectedStatus = 1;
        if (ending == Ending::UpdateFailed) expectedStatus = 3;
        if (ending == Ending::InstallFailedQuit) expectedStatus = 4;
        if (ending == Ending::Reverted) expectedStatus = 5;
        if (ending == Ending::NotReverted) expectedStatus = 6;
        Check(*status == expectedStatus, "exit status " + std::to_string(*status));
    }

    // The installer runs only on the verified file (or on an earlier release's kept file, which a
    // revert installs again); the product starts only after it succeeded.
    const auto runs = InstallerRuns();
    for (const auto& line : runs) {
        // rfind with position 0 tests for a prefix. Only "run:" lines carry an MD5; the exit lines
        // between them are passed over.
        if (line.rfind("run:", 0) != 0) continue;
        bool allowed = line.find("md5=" + m_checksum) != std::string::npos;
        for (const std::string& md5 : m_allowedChecksums) allowed = allowed || line.find("md5=" + md5) != std::string::npos;
        Check(allowed, "installer ran on a file that is not the verified release: " + line);
    }
    const std::string ranRelease = "ran: sha256=" + TestSupport::Sha256Of(m_release);
    for (const auto& line : InstallerLines()) {
        if (line.rfind("signals:", 0) == 0) {
            // Sixteen zeros are a 64-bit mask with no signal set. The space at the end belongs to
            // the line: the script turns each line break of the status text into a space.
            Check(line == "signals: SigBlk:0000000000000000 SigIgn:0000000000000000 ",
                  "the installer started with signals blocked or ignored: " + line);
        }
        if (line.rfind("ran:", 0) == 0) {
            bool allowed = line == ranRelease;
            for (const std::string& sha256 : m_allowedSha256s) allowed = allowed || line == "ran: sha256=" + sha256;
            Check(allowed, "the bytes that ran do not hash to the release: " + line);
        }
    }
    // A ZIP release is unpacked, not run.
    const bool archive = m_fileName.size() > 4 && m_fileName.compare(m_fileName.size() - 4, 4, ".zip") == 0;
    // The last line has to be "exit 0", so an earlier failed attempt is accepted as long as a
    // successful one followed.
    if (ending == Ending::Installed && !archive) {
        Check(!runs.empty() && runs.back() == "exit 0", "product started again without a successful installation");
    }
    CheckDownloads(ending);
    CheckStandardError();
    m_lastEnding = ending;
    return ending;
}

// The record describes the release stored by Publish, so that call comes first. It also has to
// precede the first Start, which takes the names in m_ownFiles out of its snapshot.
void CaseRun::WriteOwnPartial(const std::string& bytes) {
    fs::create_directories(m_downloads);
    const UpdateManager::DownloadTarget target(
        DownloadedFile(), DownloadRecordPath().string(),
        UpdateManager::DownloadRelease{"2.1.0.7", static_cast<std::int64_t>(m_release.size()), m_checksum, ""});
    TestSupport::WriteOwnFile(target, PartialFile(), bytes);
    m_ownFiles.push_back(PartialFile().filename().string());
}

fs::path CaseRun::DownloadRecordPath() const {
    return Home() / ".local/state/updater/downloads" / (std::string("soft_") + Sku() + ".json");
}

// Each entry of Downloads (and below) with what must not change about it: its kind, mode, size,
// inode and bytes (a link: its target).
std::map<std::string, std::string> CaseRun::DownloadsNow() const {
    std::map<std::string, std::string> entries;
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(m_downloads, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat info {};
        // lstat keeps a link from being mistaken for its target. An entry that vanished since it
        // was listed is left out.
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        // The inode shows a file that was deleted and written again with the same bytes, which
        // size and MD5 alone would miss.
        std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_ino) + " " +
                            std::to_string(info.st_size);
        // Only regular files are read; opening a named pipe, for instance, would wait for a
        // writer.
        if (S_ISREG(info.st_mode)) state += " md5=" + Md5OfFile(it->path());
        if (S_ISLNK(info.st_mode)) state += " -> " + fs::read_symlink(it->path(), ec).string();
        entries[it->path().lexically_relative(m_downloads).string()] = state;
    }
    return entries;
}

// The user's files are never the updater's to change: whatever lay in Downloads before the first
// run is there as it was, whatever the ending. After an installation nothing of the updater's
// stays (its installer, confirm file, partial file, run folder).
void CaseRun::CheckDownloads(Ending ending) {
    // Without a snapshot there is nothing to compare with. The first loop below applies to every
    // ending, the second only after a complete installation.
    if (!m_downloadsBefore) return;
    const std::map<std::string, std::string> now = DownloadsNow();
    for (const auto& [name, state] : *m_downloadsBefore) {
        const auto found = now.find(name);
        if (found == now.end()) {
            Fail("a file that was in Downloads before the run is gone: " + name);
        } else if (found->second != state) {
            Fail("a file that was in Downloads before the run was changed: " + name + " (" + state + " -> " +
                 found->second + ")");
        }
    }
    // A release that did not start was installed completely all the same.
    if (ending != Ending::Installed && ending != Ending::Reverted && ending != Ending::NotReverted) return;
    for (const auto& [name, state] : now) {
        // A name is accepted if it was there before the first run or if the case listed it as a
        // leftover; both use paths relative to Downloads.
        const bool allowed = m_downloadsBefore->count(name) > 0 ||
                             std::find(m_allowedLeftovers.begin(), m_allowedLeftovers.end(), name) !=
                                 m_allowedLeftovers.end();
        if (!allowed) Fail("left in Downloads after a complete installation: " + name);
    }
}

// Nothing from the network reaches the terminal raw: every line of standard error (the log at
// level info, the window's messages) reads the same once escaped.
void CaseRun::CheckStandardError() {
    std::istringstream text(Log());
    for (std::string line; std::getline(text, line);) {
        if (EscapeControls(line) != line) {
            // The line is escaped before it is reported, so the failure text does not bring the
            // control character to the terminal itself. The first such line ends the check.
            Fail("a raw control character on standard error: " + EscapeControls(line));
            return;
        }
    }
}

std::string CaseRun::Log() const {
    return FileText(Dir() / (m_runIndex <= 1 ? "stderr.txt" : "stderr-" + std::to_string(m_runIndex) + ".txt"));
}

std::string CaseRun::Out() const {
    return FileText(Dir() / (m_runIndex <= 1 ? "stdout.txt" : "stdout-" + std::to_string(m_runIndex) + ".txt"));
}

// Leaves out the "signals:" and "ran:" lines, so a finished run is a "run:" line followed by "exit
// N" and back() gives the last result.
std::vector<std::string> CaseRun::InstallerRuns() const {
    std::vector<std::string> lines;
    for (const auto& line : InstallerLines()) {
        if (line.rfind("signals:", 0) != 0 && line.rfind("ran:", 0) != 0) lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> CaseRun::InstallerLines() const {
    std::vector<std::string> lines;
    std::istringstream text(FileText(Runs()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

// Counts requests over all runs of the case on the current server, and gives 0 while no server
// exists.
std::size_t CaseRun::FileRequests() const {
    return m_server ? m_server->RequestsFor(m_filePath).size() : 0;
}

void CaseRun::Expect(Ending expected, Ending actual) {
    if (expected != actual) {
        Fail(std::string("expected \"") + EndingText(expected) + "\", got \"" + EndingText(actual) + "\"");
    }
}

void CaseRun::Check(bool condition, const std::string& failure) {
    if (!condition) Fail(failure);
}

void CaseRun::Note(const std::string& text) {
    // Notes are joined into one line: "a" and then "b" give "a; b".
    m_notes += (m_notes.empty() ? "" : "; ") + text;
}

}  // namespace Velmora::Faults
