#include "ConsoleUpdater.h"

#include <utility>

#include "ExitStatus.h"
#include "Translation.h"
#include "common/TerminalText.h"
#include "platform/Console.h"
#include "platform/WakeSignal.h"

namespace Velmora::Updater {

using UpdateManager::DownloadProgressEvent;
using UpdateManager::ProductChangedEvent;

ConsoleUpdater::ConsoleUpdater(std::unique_ptr<UpdateStarter> update, Platform::ConsoleOutput output)
    : m_update(std::move(update)), m_view(output, output.IsTerminal()) {}

ConsoleUpdater::~ConsoleUpdater() {
    if (!m_listening) return;
    m_update->Manager()->RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
    m_update->Manager()->RemoveListener(static_cast<IEventListener<DownloadProgressEvent>*>(this));
}

int ConsoleUpdater::Run() {
    switch (m_update->Outcome()) {
        case UpdateSession::StartOutcome::Failed:
            return 1;
        case UpdateSession::StartOutcome::UpToDate:
            m_view.Say(m_update->Session()->Flow().GetView().message);
            return 0;
        case UpdateSession::StartOutcome::Downloading:
            break;
    }
    UpdateManager::UpdateManager& manager = *m_update->Manager();
    UpdateSession& session = *m_update->Session();
    manager.AddListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
    manager.AddListener(static_cast<IEventListener<DownloadProgressEvent>*>(this));
    m_listening = true;
    Show();

    const UpdateFlow& flow = session.Flow();
    for (;;) {
        if (Platform::StopRequested()) {
            // Said first: pausing waits for the transfer's current read to end. The partial file
            // stays, and the next run resumes it.
            m_view.Say(Translation::ForConsole("Update stopped. The download resumes where it stopped at the next run."));
            session.PauseDownload();
            return ExitStatus::kStopped;
        }
        session.Poll();
        Show();
        if (flow.Relaunch()) return 0;
        if (flow.Finished()) {
            // Why, on a line of its own under "Update failed.".
            const std::string& reason = flow.GetView().reason;
            if (!reason.empty()) m_view.Say(Translation::ForConsole(reason.c_str()));
            return ExitStatus::kUpdateFailed;
        }
        if (flow.InstallFailed()) {
            // No buttons here: the user runs the installer by hand.
            // The path holds names from outside (the Downloads folder, the server's file name).
            // TRANSLATORS: %s is the installer's path.
            m_view.Say(Translation::ForConsole("The installer is %s - run it to finish the update.",
                                               EscapeControls(session.InstallerPath())));
            return ExitStatus::kInstallFailed;
        }
        // The poll's period, cut short when a download or an installation ends.
        Platform::WakeSignal::WaitAndTake(kPollIntervalMs);
    }
}

void ConsoleUpdater::OnEvent(const ProductChangedEvent& /*event*/) {
    m_update->Session()->OnProductChanged();
    Show();
}

void ConsoleUpdater::OnEvent(const DownloadProgressEvent& event) {
    m_update->Session()->OnDownloadProgress(event);
    Show();
}

void ConsoleUpdater::Show() {
    const UpdateFlow& flow = m_update->Session()->Flow();
    const UpdateFlow::View& view = flow.GetView();
    m_view.Show(view.message, view.progress, !flow.Finished() && !view.buttons);
}

}  // namespace Velmora::Updater
