#pragma once
// The core of the updater: the table of product records, the merge of the callers' descriptions
// with the resources server's answers, the state computation, and the state machine that moves a
// product through download and installation, reported through four event sources.
// Not thread-safe: every operation runs on one thread (the GUI's message thread); events are
// sent synchronously on that thread, and listeners may call the manager from OnEvent. The
// resources query blocks the caller. Destruction stops and joins the install thread first, then
// releases the records, each of which stops and waits for its download task.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "ProductInfo.h"
#include "common/LogLevel.h"
#include "net/SSLContextInitializer.h"
#include "release/EventSource.h"
#include "release/Events.h"
#include "release/ProductDescription.h"
#include "release/ProductKey.h"
#include "scanner/Scanner.h"

namespace Velmora::UpdateManager {

class UpdateManager : public EventSource<ProductListChangedEvent>,
                      public EventSource<ProductChangedEvent>,
                      public EventSource<DownloadProgressEvent>,
                      public EventSource<InstallFinishedEvent>,
                      public ::Poco::Velmora::SSLContextInitializer {
public:
    using ProductTable = std::map<ProductKey, ProductInfo>;
    // Product type -> ids of that type, in registration order.
    using ProductGroups = std::map<std::string, std::vector<std::string>>;

    // LaunchDownload flag: discard what is on disk and download again whatever the state.
    static constexpr std::uint32_t kRestartDownload = 1u;

    // definitionFile: the scanner definition file (empty in the updater); server: the resources
    // server host, optionally with scheme and port.
    UpdateManager(const std::string& definitionFile, const std::string& server);
    ~UpdateManager() override;
    UpdateManager(const UpdateManager&) = delete;
    UpdateManager& operator=(const UpdateManager&) = delete;

    // Registration and refresh: record creation and merge, server query, state computation,
    // dump and events.
    void AddProduct(const ProductDescription& description);
    bool RefreshProduct(const ProductKey& key);
    void ProcessProductInfo(const std::vector<ProductDescription>& descriptions);
    void QueryResourcesServer(const ProductGroups& groups);
    void ComputeStates(ProductTable::iterator first, ProductTable::iterator last);

    // The Downloads folder joined with the safe name of the description's installer URL (the
    // last segment of its path, DownloadName::FromUrl), or "<SKU>-<version>-installer" when the
    // URL names no file. The installer may end up under another name (ChooseInstallerPath).
    boost::filesystem::path GetDownloadPath(const ProductDescription& description) const;
    // Where the product's record of its download lives ($XDG_STATE_HOME/updater/downloads/...);
    // empty when no state folder can be had.
    std::string RecordPath(const ProductKey& key) const;
    // The folder of the product's base of delta updates ($XDG_CACHE_HOME/updater/releases/<SKU>);
    // empty when no cache folder can be had.
    std::string BaseFolder(const ProductKey& key) const;
    // The same folder for `sku`, without a manager (after the update, for a revert).
    static std::string BaseFolderOf(const std::string& sku);

    // Throws std::out_of_range("invalid map<K, T> key") for an unknown key.
    ProductInfo& GetProduct(const ProductKey& key);
    const ProductInfo& GetProduct(const ProductKey& key) const;

    void DumpProducts();

    // Actions (false when the product is unknown or the state does not allow the action).
    bool LaunchDownload(const ProductKey& key, std::uint32_t flags);
    bool StopDownload(const ProductKey& key);
    bool CancelDownload(const ProductKey& key);
    bool LaunchInstall(const ProductKey& key, bool silent, const std::string& extraArguments,
                       const std::string& destinationDirectory);
    // Gives the delta update in progress up for `reason` (DeltaPlan::GiveUp) and downloads the
    // whole release instead, from the start. False when nothing could be launched.
    bool FallBackToFullDownload(const ProductKey& key, const std::string& reason);

    // The two polls of the window's timer, in this order.
    void UpdateStates();
    void ProcessCompletedInstallers();

    // Listener registration by event type (each base keeps its own set).
    using EventSource<ProductListChangedEvent>::AddListener;
    using EventSource<ProductChangedEvent>::AddListener;
    using EventSource<DownloadProgressEvent>::AddListener;
    using EventSource<InstallFinishedEvent>::AddListener;
    using EventSource<ProductListChangedEvent>::RemoveListener;
    using EventSource<ProductChangedEvent>::RemoveListener;
    using EventSource<DownloadProgressEvent>::RemoveListener;
    using EventSource<InstallFinishedEvent>::RemoveListener;

    // The release channel asked for: the last segment of the resources path ("latest" unless
    // set). Takes effect at the next query.
    void SetChannel(const std::string& channel) { m_channel = channel; }
    const std::string& Channel() const { return m_channel; }
    // Whether the server answered every request of the last resources query: with a JSON
    // answer, or with 404 (nothing published at that path). False when a query could not be
    // made, a connection failed, or the answer was refused or was no JSON.
    bool ServerAnswered() const { return m_serverAnswered; }

    const std::string& Server() const { return m_server; }
    const std::string& DefinitionFile() const { return m_definitionFile; }
    const std::string& DownloadFolder() const { return m_downloadFolder; }
    const ProductTable& Products() const { return m_products; }
    const Scanner& GetScanner() const { return m_scanner; }

private:
    // The installer path for the record's release: GetDownloadPath, or a free name beside it when
    // files that are not the updater's hold that one (logged at info level).
    boost::filesystem::path ChooseInstallerPath(const ProductKey& key, const ProductInfo& info) const;
    // One product's step of UpdateStates.
    void UpdateState(const ProductKey& key, ProductInfo& info);
    // Logs a product's change of state and reports it to the listeners.
    void ReportSwitch(const ProductKey& key, std::int32_t from, std::int32_t to);
    // After a complete installation: the checked release file becomes the product's base.
    void KeepBase(const ProductKey& key, ProductInfo& info);
    // The record an action works on; nothing (logged at `level` with the action's name) when the
    // product is unknown.
    ProductInfo* FindForAction(const ProductKey& key, LogLevel level, const char* action);

    // Built first and destroyed last; loads nothing when the definition file is empty.
    Scanner m_scanner;
    std::string m_server;
    std::map<std::string, std::string> m_extraHeaders;
    ProductTable m_products;
    std::string m_definitionFile;
    bool m_queryServer = true;
    bool m_serverAnswered = false;
    std::string m_platform;
    std::string m_channel = "latest";
    std::string m_downloadFolder;
    // $XDG_STATE_HOME/updater/downloads: the records of what the updater made in m_downloadFolder.
    std::string m_recordsFolder;
    // $XDG_CACHE_HOME/updater/releases: one folder per SKU holding its base of delta updates.
    std::string m_releasesFolder;
};

}  // namespace Velmora::UpdateManager
