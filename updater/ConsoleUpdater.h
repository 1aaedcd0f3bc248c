#pragma once
// The updater without a window (no display, or --no-window): the same update, driven by a 50 ms
// polling loop of its own, with the messages and the progress on standard error. It owns the
// update (its manager and session, already started), as the window does in window mode, and
// never touches the GUI framework. Main thread only; Platform::RequestStops() must have been called
// for Ctrl-C to stop it cleanly.

#include <memory>
#include <optional>

#include "ConsoleView.h"
#include "UpdateManager.h"
#include "UpdateStarter.h"
#include "release/Events.h"
#include "release/IEventListener.h"

namespace Velmora::Updater {

class ConsoleUpdater final : public IEventListener<UpdateManager::ProductChangedEvent>,
                             public IEventListener<UpdateManager::DownloadProgressEvent> {
public:
    static constexpr int kPollIntervalMs = 50;

    // update: the update to follow (not null); output: where the view writes.
    ConsoleUpdater(std::unique_ptr<UpdateStarter> update, Platform::ConsoleOutput output);
    ~ConsoleUpdater() override;
    ConsoleUpdater(const ConsoleUpdater&) = delete;
    ConsoleUpdater& operator=(const ConsoleUpdater&) = delete;

    // Runs the update to its end and returns the exit status: 0 with Relaunch() true after a
    // complete installation or when the product is up to date (its line said), 1 when the
    // product cannot be updated, or one of ExitStatus.
    int Run();
    bool Relaunch() const { return m_update->Relaunch(); }
    std::optional<InstalledRelease> Installed() const { return m_update->Installed(); }

    void OnEvent(const UpdateManager::ProductChangedEvent& event) override;
    // Also the end of a download too quick for the poll to see it under way: the bar reaches
    // 100 % before the installation starts.
    void OnEvent(const UpdateManager::DownloadProgressEvent& event) override;

private:
    void Show();

    std::unique_ptr<UpdateStarter> m_update;
    ConsoleView m_view;
    bool m_listening = false;
};

}  // namespace Velmora::Updater
