#pragma once
// What the updater shows and does for each state of its one product: the message (with the
// reason of a failed update), the progress value, whether the installation is busy without a
// figure, whether the two buttons are offered, and the next action (resume the download, ask for
// the silent installation, remove the installer and finish). Owns the resume counter and the
// finished and relaunch decisions. Knows nothing of the window, the console or the manager: its
// driver observes the product, feeds the observation in and carries out the returned action.
// Used on one thread (the driver's).

#include <cstdint>
#include <optional>
#include <string>

#include "Translation.h"
#include "download/DownloadInfo.h"

namespace Velmora::Updater {

class UpdateFlow {
public:
    // The messages, in English: the views translate them where they show them, the log keeps
    // them as they are.
    // TRANSLATORS: the window shows each of its messages on one line, 290 pixels wide.
    static constexpr const char* kDownloading = Translatable("Downloading latest version...");
    static constexpr const char* kInstalling = Translatable("Install in progress...");
    static constexpr const char* kUpdateFailed = Translatable("Update failed.");
    static constexpr const char* kInstallFailed = Translatable("Install failed.");
    // Nothing to install: the product already has the latest release it is offered ({version}:
    // its installed version, when it said which). Only ever printed to standard error.
    // TRANSLATORS: {sku} is the product's SKU and {version} a version such as 2.1.0.7: keep both
    // names in braces as they are.
    static constexpr const char* kUpToDate = Translatable("{sku} is up to date ({version}).");
    // TRANSLATORS: {sku} is the product's SKU: keep it in braces as it is.
    static constexpr const char* kUpToDateNoVersion = Translatable("{sku} is up to date.");

    // Why the update failed, said on a line of its own under "Update failed.".
    // TRANSLATORS: each reason is shown on one line under "Update failed.", 290 pixels wide in a
    // small font: keep it short.
    static constexpr const char* kReasonCutOff = Translatable("The download broke off too often.");
    // TRANSLATORS: the downloaded file is not the release the server announced.
    static constexpr const char* kReasonChecks = Translatable("Checksum or signature is wrong.");
    static constexpr const char* kReasonNoSpace = Translatable("No space left on the disk.");
    static constexpr const char* kReasonServer = Translatable("The server answered with an error.");
    static constexpr const char* kReasonOther = Translatable("An unexpected error stopped the update.");

    // Stops in a row without progress that are resumed; the next one fails the update.
    static constexpr int kMaxResumes = 5;
    // Pause after asking for a resume, so a struggling server gets a moment.
    static constexpr int kResumePauseMs = 200;

    // The product as the driver found it.
    struct Observation {
        bool found = true;             // false: the product's record is missing
        std::int32_t state = 0;        // ProductState value
        double downloadProgress = 0.0;  // the downloader's fraction of the announced size
        double installProgress = -1.0;  // the installer's own progress; negative = not known
        // How often the download started again from nothing: a partial file given up for byte
        // 0, a delta update given up for the whole release.
        int freshStarts = 0;
        bool delta = false;  // the download is a delta update (a patch, then its applying)
        // Why the downloader's last transfer failed or stopped, when it can tell.
        UpdateManager::DownloadFailure failure = UpdateManager::DownloadFailure::None;
    };

    enum class Action {
        None,
        ResumeDownload,      // LaunchDownload without restart, then the pause above
        RestartDownload,     // LaunchDownload without restart in "download error": from byte 0
        InstallSilently,     // LaunchInstall, silent, no extra arguments
        RemoveInstaller,     // CancelDownload: the installation is complete
        ReportMissing,       // "Error: Product <SKU> not found" on standard output
        ReportUnhandled,     // "Update status not handled: <state>" on standard output
        // The patch of a delta update stopped beyond the resume rules: the whole release is
        // downloaded instead (UpdateManager::FallBackToFullDownload), measured afresh.
        FallBackToFullDownload,
    };

    // What the user sees. progress is the bar's value (negative: an empty bar).
    struct View {
        std::string message;  // one of the messages above (English), or empty
        std::string reason;   // with "Update failed.": one of the reasons above (English)
        double progress = 0.0;
        // The installer runs and tells no progress: the bar shows that work goes on.
        bool busy = false;
        bool buttons = false;  // "Launch Installer" and "Quit" shown, the bar hidden for good
    };

    // The download was launched. alreadyDone: the fraction already on disk (0 for a fresh
    // start); resumedLeftover: it continues a partial file an earlier run left behind, which gets
    // one fresh download should it fail its check.
    void Started(double alreadyDone, bool resumedLeftover);

    // A product-changed event.
    Action OnEvent(const Observation& product);
    // A poll tick (after the manager's own polls).
    Action OnTick(const Observation& product);
    // A download-progress report of the manager (complete: the download has ended and checked
    // out). Moves the bar only while the download is what the user watches.
    void OnDownloadProgress(double progress, bool complete);
    // An operation of the manager threw: handled like the "error" state.
    void OnFailure();
    // Nothing is to be installed (installedVersion: empty when the product did not say): the
    // message says so, and the updater ends and starts the product again as after an update.
    void UpToDate(const std::string& sku, const std::string& installedVersion);

    const View& GetView() const { return m_view; }
    // True once the updater is to end: quit now (or at the next tick for a failure).
    bool Finished() const { return m_finished; }
    // True once the installation has completed, or the product was found up to date: the
    // product is started again.
    bool Relaunch() const { return m_relaunch; }
    // Ended by "Update failed." (the download never gave an installer).
    bool UpdateFailed() const { return m_finished && !m_relaunch; }
    // "Install failed." is shown and the user is to choose.
    bool InstallFailed() const { return m_view.buttons && !m_finished; }
    // The silent installation has been asked for and has not ended yet.
    bool Installing() const { return m_installStarted && !m_finished && !m_view.buttons; }

private:
    // The action when the end is already decided or the record is missing; nothing otherwise.
    std::optional<Action> EndedOrMissing(const Observation& product);
    // A download the downloader started again from byte 0 is measured afresh. The downloader
    // does so at most once in a run, so this cannot keep a download that never gets further
    // going for ever.
    void TakeFreshStart(const Observation& product);
    Action OnStop(const Observation& product);
    Action OnError(const Observation& product);
    // "Install failed." once the installation was asked for; else "Update failed." for `reason`.
    void ShowFailure(const char* reason);
    // "Update failed." for `reason`: the end.
    void FailUpdate(const char* reason);
    void ShowInstallProgress(double installProgress);

    View m_view;
    bool m_finished = false;
    bool m_relaunch = false;
    bool m_installStarted = false;
    bool m_resumedLeftover = false;
    std::int32_t m_retryCount = 0;
    // The furthest the download had got at any stop (a fraction of the announced size).
    double m_furthestStop = 0.0;
    int m_freshStarts = 0;
};

}  // namespace Velmora::Updater
