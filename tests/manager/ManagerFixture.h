#pragma once
// Shared set-up of the update manager's integration tests: a private Downloads folder, the real
// test server answering resources requests and serving installers, an event recorder that
// keeps every event in order, and a poll loop that drives the manager as the window's 50 ms
// timer does.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "UpdateManager.h"
#include "release/Events.h"
#include "release/IEventListener.h"
#include "release/ProductDescription.h"
#include "support/TestBytes.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"

namespace Velmora::ManagerTest {

using Velmora::UpdateManager::ProductDescription;
using Velmora::UpdateManager::ProductKey;
using Manager = Velmora::UpdateManager::UpdateManager;

using Velmora::TestSupport::Md5Of;

// One element of a resources answer; empty texts are left out of the JSON.
struct Item {
    std::string sku;
    std::string productId;
    std::string name = "Product";
    std::string permalink;
    std::string version;
    std::string size;
    std::string checksum;
    std::string platformMin;
    std::string platformMax;
    std::string resourcesSiteLink = "https://example.invalid/product";
};

// {"resources": [items...]}
std::string Answer(const std::vector<Item>& items);

// The request path of one resources request (ids joined with ";").
std::string ResourcesPath(const std::string& type, const std::string& ids);

// A shell script that writes its arguments (one a line) to `recordFile` and exits with
// `exitCode`; `sleepSeconds` > 0 makes it write "<recordFile>.started" first and sleep.
std::string InstallerScript(const boost::filesystem::path& recordFile, int exitCode, int sleepSeconds = 0);

// A ZIP archive (in memory) holding the given (name, content) entries.
std::string ZipArchive(const std::vector<std::pair<std::string, std::string>>& entries);

// Records every event of the four sources, in order, as short texts:
//   "list", "changed ID <state text>", "progress ID", "interrupted ID", "complete ID <progress>",
//   "finished ID succeeded|failed". The state is the record's state when the event arrives.
class EventRecorder : public IEventListener<Velmora::UpdateManager::ProductListChangedEvent>,
                      public IEventListener<Velmora::UpdateManager::ProductChangedEvent>,
                      public IEventListener<Velmora::UpdateManager::DownloadProgressEvent>,
                      public IEventListener<Velmora::UpdateManager::InstallFinishedEvent> {
public:
    explicit EventRecorder(Manager& manager);
    ~EventRecorder() override;

    void OnEvent(const Velmora::UpdateManager::ProductListChangedEvent& event) override;
    void OnEvent(const Velmora::UpdateManager::ProductChangedEvent& event) override;
    void OnEvent(const Velmora::UpdateManager::DownloadProgressEvent& event) override;
    void OnEvent(const Velmora::UpdateManager::InstallFinishedEvent& event) override;

    // Every event but the "progress" ones (their number depends on timing).
    std::vector<std::string> WithoutProgress() const;
    bool Has(const std::string& entry) const;
    std::size_t Count(const std::string& entry) const;

    std::vector<std::string> entries;
    std::vector<Velmora::UpdateManager::DownloadProgressEvent> progress;
    // Called after a product-changed event has been recorded (the window reacts here).
    std::function<void(const Velmora::UpdateManager::ProductChangedEvent&)> onChanged;

private:
    Manager& m_manager;
};

class ManagerFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<Manager> MakeManager();
    // A product of type soft, local version `local`, as the window registers it.
    static ProductDescription Soft(const std::string& id, const std::string& local = "0.0",
                                   const std::string& name = "");
    // The server's answer for soft/id, and the installer body at /dl/<file>. The item carries
    // the body's size and MD5 unless `item` already sets them.
    Item Release(const std::string& id, const std::string& version, const std::string& file,
                 const std::string& body, Item item = {});
    void ServeAnswer(const std::string& type, const std::string& ids, const std::string& answer);

    // UpdateStates (then ProcessCompletedInstallers when `collect`) every 50 ms until `done`.
    bool Poll(Manager& manager, const std::function<bool()>& done, bool collect = true, int timeoutMs = 30000);
    static std::int32_t State(Manager& manager, const std::string& id);

    Velmora::TestSupport::TempDir m_root;
    boost::filesystem::path m_downloads;
    Velmora::TestSupport::TestServer m_server;
};

}  // namespace Velmora::ManagerTest
