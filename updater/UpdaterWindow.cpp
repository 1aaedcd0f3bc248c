#include "UpdaterWindow.h"

#include <iostream>
#include <stdexcept>

#include "JUCEUpdaterApplication.h"
#include "ProductDescription.h"
#include "ProductInfo.h"
#include "ProductState.h"
#include "common/Log.h"

namespace Velmora::Updater {

using UpdateManager::ProductChangedEvent;
using UpdateManager::ProductDescription;
using UpdateManager::ProductInfo;
namespace ProductStates = UpdateManager;  // where the ProductState enumerators live

namespace {

const char* const kDownloading = "Downloading latest version...";
const char* const kInstalling = "Install in progress...";
const char* const kUpdateFailed = "Update failed.";
const char* const kInstallFailed = "Install failed.";

const juce::Colour kWindowBackground(0xFFD3D3D3);
const juce::Colour kLogWindowBackground(0xFFFFFFFF);

}  // namespace

UpdaterWindow::SecondaryWindow::SecondaryWindow()
    : juce::DocumentWindow("Log window", kLogWindowBackground, juce::DocumentWindow::allButtons, true) {}

UpdaterWindow::SecondaryWindow::~SecondaryWindow() = default;

void UpdaterWindow::SecondaryWindow::closeButtonPressed() {
    setVisible(false);
}

UpdaterWindow::UpdaterWindow(const std::string& sku, const std::string& server)
    : juce::DocumentWindow("Auto Update", kWindowBackground, juce::DocumentWindow::closeButton, true),
      m_panel("main", [this] { OnLaunchInstaller(); }, [this] { closeButtonPressed(); }),
      m_updateManager(std::string(), server.empty() ? JUCEUpdaterApplication::defaultResourcesServer : server),
      m_productKey{sku, UpdateManager::kSoftType} {}

UpdaterWindow::~UpdaterWindow() {
    Stop();
    clearContentComponent();
}

void UpdaterWindow::Start() {
    m_panel.setBounds(0, 0, 300, 100);
    m_retryCount = 0;

    bool canUpdate = false;
    try {
        m_updateManager.AddProduct(ProductDescription(m_productKey, m_productKey.id, "0.0", std::string()));
        m_updateManager.AddListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
        const std::int32_t state = m_updateManager.GetProduct(m_productKey).installer.state;
        const bool updatable = state != ProductStates::Unknown && state != ProductStates::UnsupportedOS &&
                               state != ProductStates::Error;
        canUpdate = updatable &&
                    m_updateManager.LaunchDownload(m_productKey, UpdateManager::UpdateManager::kRestartDownload);
    } catch (const std::exception& error) {
        // Includes the missing record (std::out_of_range): nothing to update.
        VELMORA_LOG("update_manager", LogError, " Updater could not start the update: " << error.what());
        canUpdate = false;
    }
    if (!canUpdate) JUCEUpdaterApplication::EndProcess(1);

    ShowMessage(kDownloading);

    setUsingNativeTitleBar(true);
    centreWithSize(300, 100);
    setVisible(true);
    setContentNonOwned(&m_panel, true);
    toFront(true);
    setAlwaysOnTop(true);
    VELMORA_LOG("update_manager", LogInfo, "Updater window shown for " << m_productKey.id);

    startTimer(kTimerIntervalMs);
}

void UpdaterWindow::Stop() {
    stopTimer();
    m_updateManager.RemoveListener(static_cast<IEventListener<ProductChangedEvent>*>(this));
}

void UpdaterWindow::closeButtonPressed() {
    juce::JUCEApplicationBase::quit();
}

::Velmora::UpdateManager::ProductInfo* UpdaterWindow::FindRecordOrFail() {
    try {
        return &m_updateManager.GetProduct(m_productKey);
    } catch (const std::out_of_range&) {
        std::cout << "Error: Product " << m_productKey.id << " not found" << std::flush;
        ShowMessage(kUpdateFailed);
        m_finished = true;
        return nullptr;
    }
}

void UpdaterWindow::OnEvent(const ProductChangedEvent& /*event*/) {
    // The event's key is not needed: this window follows exactly one product.
    ProductInfo* record = FindRecordOrFail();
    if (record == nullptr) return;

    switch (record->installer.state) {
        case ProductStates::UpdateNeeded:
        case ProductStates::DownloadInProgress:
            m_retryCount = 0;
            ShowMessage(kDownloading);
            m_panel.SetProgress(record->downloader->GetProgress());
            break;
        case ProductStates::DownloadPaused:
        case ProductStates::DownloadInterrupted: {
            const std::int32_t resumesSoFar = m_retryCount;
            m_retryCount = resumesSoFar + 1;
            if (resumesSoFar < kMaxResumes) {
                m_updateManager.LaunchDownload(m_productKey, 0);
                // Gives a struggling server a moment before the next attempt can fail again.
                juce::Thread::sleep(kResumePauseMs);
            } else {
                m_panel.SetProgress(0.0);
                ShowMessage(kUpdateFailed);
                m_finished = true;
            }
            break;
        }
        case ProductStates::DownloadError:
        case ProductStates::Error:
            ShowFailure();
            break;
        case ProductStates::InstallerAvailable:
            if (!m_installStarted) {
                m_installStarted = true;
                m_updateManager.LaunchInstall(m_productKey, true, std::string(), std::string());
                ShowMessage(kInstalling);
                m_panel.SetProgress(-1.0);
            }
            break;
        case ProductStates::InstallInProgress: {
            ShowMessage(kInstalling);
            const double installProgress = record->installer.installProgress.load();
            if (installProgress >= 0.0) m_panel.SetProgress(installProgress);
            break;
        }
        case ProductStates::InstallComplete:
            m_updateManager.CancelDownload(m_productKey);
            m_relaunch = true;
            m_finished = true;
            closeButtonPressed();
            break;
        default:
            std::cout << "Update status not handled: " << record->installer.state << std::flush;
            break;
    }
}

void UpdaterWindow::ShowMessage(const char* text) {
    if (m_panel.GetMessage() == text) return;  // the timer repeats some messages every tick
    m_panel.SetMessage(text);
    VELMORA_LOG("update_manager", LogInfo, "Updater window message: " << text);
}

void UpdaterWindow::ShowButtons() {
    if (m_panel.LaunchButton().isVisible()) return;
    m_panel.ShowButtons();
    VELMORA_LOG("update_manager", LogInfo, "Updater window offers \"Launch Installer\" and \"Quit\"");
}

void UpdaterWindow::ShowFailure() {
    m_panel.SetProgress(0.0);
    if (m_installStarted) {
        // The user chooses: run the installer with its own interface, or quit.
        ShowMessage(kInstallFailed);
        ShowButtons();
    } else {
        ShowMessage(kUpdateFailed);
        m_finished = true;
    }
}

void UpdaterWindow::HandleException(const char* where, const std::exception& error) {
    VELMORA_LOG("update_manager", LogError, " Updater " << where << " failed: " << error.what());
    ShowFailure();
}

void UpdaterWindow::timerCallback() {
    try {
        m_updateManager.UpdateStates();
        m_updateManager.ProcessCompletedInstallers();

        ProductInfo* record = FindRecordOrFail();

        if (record != nullptr) {
            switch (record->installer.state) {
                case ProductStates::DownloadInProgress:
                    m_panel.SetProgress(record->downloader->GetProgress());
                    break;
                case ProductStates::DownloadError:
                case ProductStates::Error:
                    if (m_installStarted) {
                        ShowMessage(kInstallFailed);
                        ShowButtons();
                    } else {
                        m_finished = true;
                    }
                    break;
                case ProductStates::InstallInProgress: {
                    const double installProgress = record->installer.installProgress.load();
                    if (installProgress >= 0.0) m_panel.SetProgress(installProgress);
                    break;
                }
                default:
                    break;
            }
        }
    } catch (const std::exception& error) {
        // A failing download or install step must not take the message loop down with it.
        HandleException("poll", error);
    }

    if (m_finished) closeButtonPressed();
}

void UpdaterWindow::OnLaunchInstaller() {
    bool launched = false;
    try {
        m_updateManager.RefreshProduct(m_productKey);
        launched = m_updateManager.LaunchInstall(m_productKey, false, std::string(), std::string());
    } catch (const std::exception& error) {
        HandleException("installer launch", error);
        return;
    }
    // Lets the installer's own windows come to the front.
    if (launched) setAlwaysOnTop(false);
}

}  // namespace Velmora::Updater
