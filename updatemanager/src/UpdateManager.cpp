#include "UpdateManager.h"

#include <Poco/Exception.h>

#include <boost/algorithm/string/join.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast/bad_lexical_cast.hpp>
#include <boost/property_tree/ptree.hpp>
#include <iterator>
#include <stdexcept>

#include "common/KnownFolderPath.h"
#include "common/Log.h"
#include "common/LogText.h"
#include "common/Timing.h"
#include "download/BaseCache.h"
#include "download/PreviousRelease.h"
#include "download/DownloadInfo.h"
#include "download/DownloadName.h"
#include "download/DownloadRecord.h"
#include "download/DownloadTarget.h"
#include "install/InstallThread.h"
#include "install/Installer.h"
#include "net/HttpConnection.h"
#include "net/ResourcesUrl.h"
#include "platform/KnownFolders.h"
#include "release/ProductState.h"
#include "release/SkuFileName.h"

namespace Velmora::UpdateManager {
namespace {

const char* const kChannel = "update_manager";

bool IsOneOf(std::int32_t state, std::initializer_list<std::int32_t> states) {
    for (std::int32_t s : states) {
        if (s == state) return true;
    }
    return false;
}

// Installer::UpdateStatus with the product's versions. A version text that does not read (a
// malformed "version" from the server, say) would otherwise escape every poll of the window's
// timer; the product is then treated like one whose latest version is unknown.
void UpdateInstallerStatus(ProductInfo& info) {
    try {
        info.installer.UpdateStatus(info.description.localVersion, info.description.latestVersion);
    } catch (const boost::bad_lexical_cast& e) {
        VELMORA_LOG(kChannel, LogError,
                    " Could not compute status for " << info.description.name << ": unreadable version"
                        << "\n[LOG] ## local_version = " << info.description.localVersion
                        << "\n[LOG] ## latest_version = " << info.description.latestVersion);
        info.installer.state = ProductState::Unknown;
    }
}

// The release the description offers, as its download is recorded and checked.
DownloadRelease ReleaseOf(const ProductDescription& description) {
    return DownloadRelease{description.latestVersion, description.expectedSize, description.checksum,
                           description.sha256};
}

// The uninstaller the description points at: its path at the uninstaller index when that lies
// within the list, else the first path, else none.
boost::filesystem::path ChosenUninstaller(const ProductDescription& description) {
    const auto& paths = description.uninstallerPaths;
    if (description.uninstallerIndex >= 0 &&
        static_cast<std::size_t>(description.uninstallerIndex) < paths.size())
        return boost::filesystem::path(paths[static_cast<std::size_t>(description.uninstallerIndex)]);
    if (!paths.empty()) return boost::filesystem::path(paths.front());
    return {};
}

// Scanner::Load, with the errors it lets through (an unknown macro, an unreadable version)
// logged and taken as a failed load.
bool LoadDefinitionFile(Scanner& scanner, const std::string& path) {
    try {
        return scanner.Load(boost::filesystem::path(path));
    } catch (const std::exception& e) {
        VELMORA_LOG(kChannel, LogError, " Caught exception while loading scanner definition file " << path << ": "
                                                                                                << e.what());
        return false;
    }
}

}  // namespace

UpdateManager::UpdateManager(const std::string& definitionFile, const std::string& server)
    : m_scanner(kPlatformName),
      m_server(server),
      m_definitionFile(definitionFile),
      m_queryServer(true),
      m_platform(kPlatformName) {
    const bool loaded = !definitionFile.empty() && LoadDefinitionFile(m_scanner, definitionFile);
    VELMORA_LOG(kChannel, LogInfo, " Initialize UpdateManager");
    if (!definitionFile.empty() && !loaded) {
        // A definition file that went bad is replaced by the copy kept beside it.
        const std::string backup = definitionFile + "_backup";
        boost::system::error_code error;
        if (boost::filesystem::exists(backup, error)) {
            LoadDefinitionFile(m_scanner, backup);
            m_definitionFile = backup;
        }
    }
    GetKnownFolderPath(KnownFolder::Downloads, m_downloadFolder);
    if (const auto state = Platform::QueryKnownFolder(Platform::KnownFolder::State)) {
        m_recordsFolder = *state + "/updater/downloads";
    }
    if (const auto cache = Platform::QueryKnownFolder(Platform::KnownFolder::Cache)) {
        m_releasesFolder = *cache + "/updater/releases";
    }
}

UpdateManager::~UpdateManager() {
    VELMORA_LOG(kChannel, LogInfo, " Terminate UpdateManager");
    // The install thread may be working on one of our records: stop and join it before any
    // record goes. The members then go in reverse order; each record's downloader stops and
    // waits for its task.
    if (CSingleton<InstallThread>::HasInstance()) CSingleton<InstallThread>::DestroyInstance();
}

void UpdateManager::AddProduct(const ProductDescription& description) {
    ProcessProductInfo({description});
    auto it = m_products.find(description.key);
    if (it != m_products.end()) ComputeStates(it, std::next(it));
}

bool UpdateManager::RefreshProduct(const ProductKey& key) {
    ProductDescription description;
    bool found = false;
    if (m_scanner.HasFinderSet(key)) {
        // The scanner knows how to find the installed version: the refresh works from that.
        try {
            description = m_scanner.Find(key);
            found = true;
        } catch (const boost::bad_lexical_cast& e) {
            VELMORA_LOG(kChannel, LogError,
                        " Caught exception while scanning for " << key.ToString() << ": " << e.what());
        }
    }
    if (!found) {
        auto record = m_products.find(key);
        if (record == m_products.end()) return false;
        description.CopyLocalPartFrom(record->second.description);
    }
    ProcessProductInfo({description});
    auto it = m_products.find(key);
    if (it == m_products.end()) return false;
    ComputeStates(it, std::next(it));
    return true;
}

void UpdateManager::ProcessProductInfo(const std::vector<ProductDescription>& descriptions) {
    CTiming timing("ProcessProductInfo", true);
    VELMORA_LOG(kChannel, LogInfo, " Getting descriptions for all products");

    for (const ProductDescription& description : descriptions) {
        // A new record starts with an empty description; an existing one keeps what earlier
        // server answers stored.
        ProductInfo& info = m_products[description.key];
        info.description.CopyLocalPartFrom(description);
    }

    if (!m_queryServer) return;
    ProductGroups groups;
    for (const ProductDescription& description : descriptions) {
        if (description.queryServer) groups[description.key.type].push_back(description.key.id);
    }
    QueryResourcesServer(groups);
}

void UpdateManager::QueryResourcesServer(const ProductGroups& groups) {
    HttpConnection connection;  // one session for every group of this call
    m_serverAnswered = false;
    bool answered = true;
    for (const auto& [type, ids] : groups) {
        const std::string url = BuildResourcesUrl(m_server, type, ids, m_platform, m_channel);
        boost::property_tree::ptree answer;
        bool received = false;
        try {
            received = connection.GetResources(url, answer, m_extraHeaders);
        } catch (const Poco::Exception& e) {
            // A server text that does not make a URL (a bad --server value) cannot reach the
            // server for any group.
            VELMORA_LOG(kChannel, LogError,
                        " Could not connect to resources server." << "\n[LOG] ## error = " << e.displayText());
            return;
        }

        // Nothing published at the path (a channel without releases, say) is an answer too.
        answered = answered && (received || connection.GetStatusCode() == 404);
        if (received) {
            const auto resources = answer.get_child_optional("resources");
            if (!resources) continue;
            for (const auto& element : *resources) {
                const std::string sku = element.second.get<std::string>("product_sku", "");
                const std::string id = element.second.get<std::string>("product_id", "");
                if (sku.empty() && id.empty()) continue;
                auto it = m_products.find(ProductKey{id, type});
                if (it == m_products.end()) it = m_products.find(ProductKey{sku, type});
                if (it == m_products.end()) {
                    VELMORA_LOG(kChannel, LogError,
                                "Server gave an unknown sku/product_id: " << "\n[LOG] ## sku = " << sku
                                                                          << "\n[LOG] ## product_id = " << id);
                    continue;
                }
                ProductDescription& description = it->second.description;
                if (!description.AddResourceServerInfo(element.second)) {
                    VELMORA_LOG(kChannel, LogWarning,
                                " Could not get product information for " << description.name
                                                                          << ": invalid description data");
                }
            }
        } else if (connection.GetEndCode() == HttpEndCode::ConnectFailed) {
            VELMORA_LOG(kChannel, LogError, " Could not connect to resources server.");
            return;
        } else if (connection.GetStatusCode() == 404) {
            // An ordinary answer: the channel or the product has nothing published (yet). The
            // release policy says what that means for the update.
            VELMORA_LOG(kChannel, LogInfo,
                        " Product information for " << boost::algorithm::join(ids, ";")
                                                    << ": no release published at " << UrlForLog(url));
        } else if (connection.GetStatusCode() >= 400) {
            VELMORA_LOG(kChannel, LogError,
                        " Could not get product information for " << boost::algorithm::join(ids, ";")
                                                                  << ": the server answered HTTP "
                                                                  << connection.GetStatusCode() << " at "
                                                                  << UrlForLog(url));
        } else {
            VELMORA_LOG(kChannel, LogError,
                        " Could not get product information for "
                            << boost::algorithm::join(ids, ";")
                            << ": invalid response (no response or invalid JSON)");
        }
    }
    m_serverAnswered = answered;
}

void UpdateManager::ComputeStates(ProductTable::iterator first, ProductTable::iterator last) {
    for (auto it = first; it != last; ++it) {
        const ProductKey key = it->first;
        ProductInfo& info = it->second;
        ProductDescription& description = info.description;
        Installer& installer = info.installer;
        const bool wasSetUp = installer.initialised;
        const std::int32_t before = installer.state;

        // A download or an install under way keeps the file and the release it works on.
        const bool busy = wasSetUp && IsOneOf(installer.state, {DownloadInProgress, DownloadPaused, DownloadInterrupted,
                                                                 InstallerStart, InstallInProgress});
        if (!busy) {
            installer.sourceUrl = description.installerUrl;
            installer.release = ReleaseOf(description);
            installer.downloadRecord = RecordPath(key);
            info.delta.Offer(installer.release, description.deltas);
        }
        const boost::filesystem::path path = busy ? installer.installerPath : ChooseInstallerPath(key, info);
        if (wasSetUp) {
            installer.installerPath = path;
            UpdateInstallerStatus(info);
        } else {
            try {
                installer.Init(key, description.installerUrl, path, ChosenUninstaller(description),
                               ProductState::Unknown, description.localVersion, description.latestVersion);
            } catch (const boost::bad_lexical_cast&) {
                // Init has stored the identity and paths; only the status could not be computed.
                UpdateInstallerStatus(info);
            }
        }

        if (installer.state == UpdateNeeded && !description.SupportsOS()) installer.state = UnsupportedOS;

        if (!wasSetUp) {
            EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});
        } else if (installer.state != before) {
            // Reported as a poll's switch is: the caller may be waiting for exactly this change
            // (an installer whose confirm file no longer vouches for it is to be downloaded again).
            ReportSwitch(key, before, installer.state);
        }
    }
    DumpProducts();
    EventSource<ProductListChangedEvent>::Notify(ProductListChangedEvent{});
}

boost::filesystem::path UpdateManager::GetDownloadPath(const ProductDescription& description) const {
    std::string name = DownloadName::FromUrl(description.installerUrl);
    if (name.empty()) name = DownloadName::Fallback(description.key.id, description.latestVersion);
    return boost::filesystem::path(m_downloadFolder) / name;
}

std::string UpdateManager::RecordPath(const ProductKey& key) const {
    return m_recordsFolder.empty() ? std::string() : DownloadRecord::PathFor(m_recordsFolder, key.type, key.id);
}

std::string UpdateManager::BaseFolder(const ProductKey& key) const {
    return m_releasesFolder.empty() ? std::string() : m_releasesFolder + "/" + SkuFileName(key.id);
}

std::string UpdateManager::BaseFolderOf(const std::string& sku) {
    const std::optional<std::string> cache = Platform::QueryKnownFolder(Platform::KnownFolder::Cache);
    return cache ? *cache + "/updater/releases/" + SkuFileName(sku) : std::string();
}

boost::filesystem::path UpdateManager::ChooseInstallerPath(const ProductKey& key, const ProductInfo& info) const {
    const Installer& installer = info.installer;
    const boost::filesystem::path wanted = GetDownloadPath(info.description);
    std::string passedOver;
    const boost::filesystem::path chosen =
        DownloadTarget::Choose(wanted, installer.downloadRecord, installer.release, &passedOver).InstallerPath();
    if (!passedOver.empty() && chosen != installer.installerPath) {
        VELMORA_LOG(kChannel, LogInfo,
                    passedOver << " is not the updater's file; the download of " << key.id << " goes to "
                               << chosen.filename().string() << " instead");
    }
    return chosen;
}

ProductInfo& UpdateManager::GetProduct(const ProductKey& key) {
    auto it = m_products.find(key);
    if (it == m_products.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

const ProductInfo& UpdateManager::GetProduct(const ProductKey& key) const {
    auto it = m_products.find(key);
    if (it == m_products.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

ProductInfo* UpdateManager::FindForAction(const ProductKey& key, LogLevel level, const char* action) {
    auto it = m_products.find(key);
    if (it != m_products.end()) return &it->second;
    VELMORA_LOG(kChannel, level, "Could not find product info for " << key.id << " while " << action);
    return nullptr;
}

void UpdateManager::DumpProducts() {
    VELMORA_LOG(kChannel, LogDebug, "  Local computed data:");
    for (const auto& [key, info] : m_products) {
        const ProductDescription& d = info.description;
        VELMORA_LOG(kChannel, LogDebug,
                    "Data for " << d.name << ":"
                                << "\n  URL:            " << UrlForLog(d.installerUrl)
                                << "\n  SKU:            " << key.id
                                << "\n  Type:           " << key.type
                                << "\n  Local version:  " << d.localVersion
                                << "\n  Latest Version: " << d.latestVersion
                                << "\n  Installer File: " << info.installer.installerPath.string()
                                << "\n  Status:         " << ProductStateToString(info.installer.state));
    }
}

bool UpdateManager::LaunchDownload(const ProductKey& key, std::uint32_t flags) {
    ProductInfo* found = FindForAction(key, LogError, "launching download");
    if (found == nullptr) return false;
    ProductInfo& info = *found;
    Installer& installer = info.installer;
    const bool restart = (flags & kRestartDownload) != 0;

    // A failed download is discarded, not resumed: its file failed the size or checksum check,
    // and the status evaluation below would take it for a partial download to continue.
    const bool failed = installer.state == DownloadError;
    UpdateInstallerStatus(info);
    if (failed || installer.state == DownloadError || restart) CancelDownload(key);

    if (restart || IsOneOf(installer.state, {UpdateNeeded, DownloadPaused, DownloadInterrupted, DownloadError})) {
        const boost::filesystem::path folder = installer.installerPath.parent_path();
        try {
            // One level only: a Downloads folder that went away is made again, a deeper tree is not.
            if (!folder.empty() && !boost::filesystem::exists(folder) &&
                boost::filesystem::is_directory(folder.parent_path())) {
                if (!boost::filesystem::create_directory(folder)) {
                    VELMORA_LOG(kChannel, LogError,
                                "Can't create download dir '" << QuotedPath(folder.string()) << "'.");
                    return false;
                }
            }
        } catch (const boost::filesystem::filesystem_error& e) {
            VELMORA_LOG(kChannel, LogError,
                        "Can't create download dir '" << QuotedPath(folder.string()) << "': " << e.what());
            return false;
        }

        VELMORA_LOG(kChannel, LogInfo,
                    " Launch download for " << info.description.name << " (" << key.type << "/" << key.id << ")");
        // The release the record's file belongs to (the description may offer a newer one
        // while a download of this one is paused).
        DownloadInfo request;
        request.url = installer.sourceUrl;
        request.destination = installer.installerPath.string();
        request.checksum = installer.release.checksum;
        request.expectedSize = installer.release.size;
        request.sha256 = installer.release.sha256;
        request.version = installer.release.version;
        request.recordPath = installer.downloadRecord;
        request.downloadedSize = installer.bytesOnDisk;
        request.patch = info.delta.Choose(BaseFolder(key), key.id);
        info.downloader->Start(request);
        installer.state = DownloadInProgress;
        return true;
    }

    VELMORA_LOG(kChannel, LogWarning,
                " Attempt to launch download for " << info.description.name << " (" << key.type << "/" << key.id
                                                   << ") but status is " << ProductStateToString(installer.state));
    return false;
}

bool UpdateManager::FallBackToFullDownload(const ProductKey& key, const std::string& reason) {
    ProductInfo* found = FindForAction(key, LogError, "falling back to the full download");
    if (found == nullptr) return false;
    found->delta.GiveUp(reason.empty() ? std::string("unknown failure") : reason, key.id);
    return LaunchDownload(key, kRestartDownload);
}

bool UpdateManager::StopDownload(const ProductKey& key) {
    ProductInfo* found = FindForAction(key, LogError, "stopping download");
    if (found == nullptr) return false;
    ProductInfo& info = *found;
    VELMORA_LOG(kChannel, LogInfo, "Stop download for " << info.description.name << " (" << key.id << ")");
    if (info.installer.state == DownloadInterrupted) info.installer.state = DownloadPaused;
    info.downloader->Stop();
    return true;
}

bool UpdateManager::CancelDownload(const ProductKey& key) {
    if (!StopDownload(key)) return false;
    ProductInfo& info = m_products.find(key)->second;
    if (info.installer.state == InstallComplete) KeepBase(key, info);
    std::string error;
    // Only regular files go: an installer path that names a folder (a URL ending in "/" or
    // "/..") must never take the folder with it.
    if (!info.installer.DeleteFiles(&error)) {
        VELMORA_LOG(kChannel, LogError,
                    "Could not remove the download of " << info.description.name << ": " << error);
        return false;
    }
    // After a complete installation the installer is only tidied away: the state stays "install
    // complete", since evaluating it again against the local version the caller registered
    // would report an update as needed and start everything over.
    if (info.installer.state != InstallComplete) UpdateInstallerStatus(info);
    return true;
}

void UpdateManager::KeepBase(const ProductKey& key, ProductInfo& info) {
    const std::shared_ptr<const VerifiedFile> file = info.installer.verifiedFile;
    const std::string folder = BaseFolder(key);
    if (!file || folder.empty()) return;
    std::string error;
    // The installation stands either way; without a base the next update is a full download.
    // The confirm file's "extension" (a Content-Disposition's ".zip", say), while it is still there.
    const std::string extension = GetInstallerExtension(info.installer.installerPath);
    if (!BaseCache(folder).Keep(*file, info.installer.release.version, extension, &error)) {
        VELMORA_LOG(kChannel, LogWarning, "Could not keep the release of " << key.id << " for delta updates: " << error);
    } else {
        VELMORA_LOG(kChannel, LogInfo, "Release " << info.installer.release.version << " of " << key.id
                                                  << " kept for delta updates in " << folder);
    }
    if (const std::optional<PreviousRelease::Record> previous = PreviousRelease(folder).Read()) {
        VELMORA_LOG(kChannel, LogInfo, "Release " << previous->version << " of " << key.id
                                                  << " kept to go back to if " << info.installer.release.version
                                                  << " does not start");
    } else {
        VELMORA_LOG(kChannel, LogInfo, "No earlier release of " << key.id << " is kept: should "
                                                                << info.installer.release.version
                                                                << " not start, it cannot be replaced");
    }
}

bool UpdateManager::LaunchInstall(const ProductKey& key, bool silent, const std::string& extraArguments,
                                  const std::string& destinationDirectory) {
    ProductInfo* found = FindForAction(key, LogWarning, "launching install");
    if (found == nullptr) return false;
    ProductInfo& info = *found;
    Installer& installer = info.installer;
    if (installer.state == InstallerAvailable) {
        installer.silent = silent;
        installer.extraArguments = extraArguments;
        installer.destinationDirectory =
            destinationDirectory.empty() ? info.description.spareText : destinationDirectory;
        installer.state = InstallerStart;
        return true;
    }
    VELMORA_LOG(kChannel, LogWarning,
                "Attempt to launch installer for " << info.description.name << " (" << key.id
                                                   << ") but installer is not available.");
    return false;
}

void UpdateManager::UpdateStates() {
    for (auto& [key, info] : m_products) {
        UpdateState(key, info);
        // An install launched while this poll reported the product (the window launches one on
        // "installer available") starts now rather than a poll later.
        if (info.installer.state == InstallerStart) UpdateState(key, info);
    }
}

void UpdateManager::UpdateState(const ProductKey& key, ProductInfo& info) {
    Installer& installer = info.installer;
    const std::int32_t old = installer.state;
    info.description.SelectUninstaller();

    switch (old) {
    case DownloadInProgress: {
        BackgroundDownloader& downloader = *info.downloader;
        switch (downloader.GetStatus()) {
        case DownloadStatus::Idle:
            break;
        case DownloadStatus::Downloading:
            EventSource<DownloadProgressEvent>::Notify(
                DownloadProgressEvent{key, downloader.GetProgress(), false, false});
            break;
        case DownloadStatus::Interrupted:
            installer.state = DownloadInterrupted;
            EventSource<DownloadProgressEvent>::Notify(
                DownloadProgressEvent{key, downloader.GetProgress(), false, true});
            break;
        case DownloadStatus::Paused:
            installer.state = DownloadPaused;
            EventSource<DownloadProgressEvent>::Notify(
                DownloadProgressEvent{key, downloader.GetProgress(), false, false});
            break;
        case DownloadStatus::Completed:
            // The checked file, held open: what gets installed is what was checked.
            installer.verifiedFile = downloader.TakeVerifiedFile();
            try {
                installer.WriteConfirmFile(downloader.GetChecksum(), downloader.GetExtension(),
                                           downloader.GetSha256());
            } catch (const std::exception& e) {
                // Without its confirm file the installer is not trusted; escaping here would
                // end the window's timer callback.
                VELMORA_LOG(kChannel, LogError,
                            "Could not write confirm file " << installer.ConfirmPath().string() << ": "
                                                            << e.what());
                installer.state = DownloadError;
                break;
            }
            installer.state = InstallerAvailable;
            EventSource<DownloadProgressEvent>::Notify(DownloadProgressEvent{key, 100.0, true, false});
            // The server offered a newer installer while this one was downloading.
            if (installer.sourceUrl != info.description.installerUrl) RefreshProduct(key);
            break;
        case DownloadStatus::Failed:
            // A delta update that fails ends nothing: the whole release is downloaded instead,
            // once (the plan never takes a patch again in this run).
            if (info.delta.InUse() && FallBackToFullDownload(key, downloader.GetDeltaFailure())) break;
            installer.state = DownloadError;
            break;
        }
        break;
    }
    case DownloadPaused:
    case DownloadInterrupted:
    case InstallerAvailable:
        UpdateInstallerStatus(info);
        break;
    case InstallerStart:
        installer.state = InstallInProgress;
        // A full queue leaves the record in InstallInProgress without a job.
        InstallThread::GetInstance()->PushInput(&installer);
        break;
    case InstallComplete:
        EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});
        break;
    default:
        break;
    }

    if (installer.state != old) ReportSwitch(key, old, installer.state);
}

void UpdateManager::ReportSwitch(const ProductKey& key, std::int32_t from, std::int32_t to) {
    VELMORA_LOG(kChannel, LogInfo,
                "State for product " << key.id << " (" << key.type << ") switch from " << ProductStateToString(from)
                                     << " to " << ProductStateToString(to));
    EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});
}

void UpdateManager::ProcessCompletedInstallers() {
    // No install thread yet means no finished job; polling must not start one.
    if (!CSingleton<InstallThread>::HasInstance()) return;
    InstallThread* thread = InstallThread::GetInstance();
    Installer* job = nullptr;
    while (thread->PopOutput(job)) {
        if (job == nullptr) continue;
        const ProductKey key = job->key;
        auto it = m_products.find(key);
        if (it == m_products.end()) {
            VELMORA_LOG(kChannel, LogError,
                        " Could not find product information for " << key.id << " to process completed installer");
            return;
        }
        ProductInfo& info = it->second;
        // The job's own outcome decides: a refreshed state says nothing about this installer.
        const std::int32_t result = job->state;
        const bool succeeded = result == InstallComplete;
        VELMORA_LOG(kChannel, LogInfo,
                    "Installation of " << info.description.name << " (" << info.installer.installerPath.string()
                                       << ") complete with status " << ProductStateToString(result));
        EventSource<ProductChangedEvent>::Notify(ProductChangedEvent{key});
        // A failed installation is looked at again (its installer is usually still available);
        // a complete one needs no second question to the server.
        if (!succeeded) RefreshProduct(key);
        EventSource<InstallFinishedEvent>::Notify(InstallFinishedEvent{key, succeeded, false});
        VELMORA_LOG(kChannel, LogNotice,
                    "Install of product '" << key.type << "/" << key.id << "' "
                                           << (succeeded ? "succeeded" : "failed or was cancelled"));
    }
}

}  // namespace Velmora::UpdateManager
