#include "ConsoleUpdater.h"

#include "Translation.h"
#include "common/TerminalText.h"
#include "platform/Console.h"
#include "platform/WakeSignal.h"

namespace Velmora::Updater {

using UpdateManager::DownloadProgressEvent;
using UpdateManager::ProductChangedEvent;

ConsoleUpdater::ConsoleUpdater(const std::string& sku, const std::string& server, const ReleasePolicy& policy,
                               int outputFd)
    : m_manager(std::string(), server),
      m_session(m_manager, sku, policy),
      m_view(outputFd, Platform::IsTerminal(outputFd)) {}

ConsoleUpdater::~ConsoleUpdater() {
    if (!m_listening) return;
    m_manager.RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
    m_manager.RemoveListener(static_cast<IEventListener<DownloadProgressEvent>*>(this));
}

int ConsoleUpdater::Run() {
    switch (m_session.Start()) {
        case UpdateSession::StartOutcome::Failed:
            return 1;
        case UpdateSession::StartOutcome::UpToDate:
            m_view.Say(m_session.Flow().GetView().message);
            return 0;
        case UpdateSession::StartOutcome::Downloading:
            break;
    }
    m_manager.AddListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
    m_manager.AddListener(static_cast<IEventListener<DownloadProgressEvent>*>(this));
    m_listening = true;
    Show();

    const UpdateFlow& flow = m_session.Flow();
    for (;;) {
        if (Platform::StopRequested()) {
            // Said first: pausing waits for the transfer's current read to end. The partial file
            // stays, and the next run resumes it.
            m_view.Say(Translation::ForConsole("Update stopped. The download resumes where it stopped at the next run."));
            m_session.PauseDownload();
            return kStoppedStatus;
        }
        m_session.Poll();
        Show();
        if (flow.Relaunch()) return 0;
        if (flow.Finished()) return kUpdateFailedStatus;
        if (flow.InstallFailed()) {
            // No buttons here: the user runs the installer by hand.
            // The path holds names from outside (the Downloads folder, the server's file name).
            // TRANSLATORS: %s is the installer's path.
            m_view.Say(Translation::ForConsole("The installer is %s - run it to finish the update.",
                                               EscapeControls(m_session.InstallerPath())));
            return kInstallFailedStatus;
        }
        // The poll's period, cut short when a download or an installation ends.
        Platform::WakeSignal::WaitAndTake(kPollIntervalMs);
    }
}

void ConsoleUpdater::OnEvent(const ProductChangedEvent& /*event*/) {
    m_session.OnProductChanged();
    Show();
}

void ConsoleUpdater::OnEvent(const DownloadProgressEvent& event) {
    m_session.OnDownloadProgress(event);
    Show();
}

void ConsoleUpdater::Show() {
    const UpdateFlow& flow = m_session.Flow();
    const UpdateFlow::View& view = flow.GetView();
    m_view.Show(view.message, view.progress, !flow.Finished() && !view.buttons);
}

}  // namespace Velmora::Updater
