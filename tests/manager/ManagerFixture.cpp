/*
 * Helpers for driving an update manager against a local HTTP server inside a private folder.
 * Release builds an item for an installer body, then publishes both the body and the JSON answer
 * that points to it. A test registers products with a manager from MakeManager and calls Poll,
 * which advances the manager until a condition holds. An EventRecorder attached to the same
 * manager turns its events into short texts, so a test can compare their order. SetUp must
 * redirect the known folders before a test runs, and TearDown undoes that.
 */
#include "ManagerFixture.h"

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <sstream>
#include <thread>

#include "support/InstallTestSupport.h"
#include "platform/KnownFolders.h"
#include "platform/OsVersion.h"
#include "release/ProductState.h"

namespace Velmora::ManagerTest {

using namespace Velmora::UpdateManager;
namespace fs = boost::filesystem;

std::string Answer(const std::vector<Item>& items) {
    boost::property_tree::ptree list;
    for (const Item& item : items) {
        boost::property_tree::ptree element;
        auto put = [&element](const char* name, const std::string& value) {
            // An empty text leaves the key out altogether, so a test can answer with, say, no
            // checksum at all.
            if (!value.empty()) element.put(name, value);
        };
        put("product_sku", item.sku);
        put("product_id", item.productId);
        put("name", item.name);
        put("permalink", item.permalink);
        put("version", item.version);
        put("size", item.size);
        put("checksum", item.checksum);
        put("platform_min_version", item.platformMin);
        put("platform_max_version", item.platformMax);
        put("resources_site_link", item.resourcesSiteLink);
        // Children with an empty key are what the JSON writer turns into an array.
        list.push_back({"", element});
    }
    boost::property_tree::ptree root;
    root.add_child("resources", list);
    std::ostringstream out;
    // The property tree writer quotes every value, so a size of 1234 goes out as "1234". The false
    // turns off indentation.
    boost::property_tree::write_json(out, root, false);
    return out.str();
}

std::string ResourcesPath(const std::string& type, const std::string& ids) {
    return "/api/resources/" + type + "/" + ids + "/" + kPlatformName + "/latest";
}

std::string InstallerScript(const fs::path& recordFile, int exitCode, int sleepSeconds) {
    std::ostringstream script;
    script << "#!/bin/sh\n";
    if (sleepSeconds > 0) {
        // This marker appears before the sleep and the record only after it, so a test can tell a
        // running installer from one that got past its sleep.
        script << "echo started > '" << recordFile.string() << ".started'\n";
        script << "sleep " << sleepSeconds << "\n";
    }
    // The quoted "$@" keeps each argument whole and printf repeats its format for each: the
    // arguments a and "b c" give two lines. The path stands in single quotes, so it must not
    // contain one itself.
    script << "printf '%s\\n' \"$@\" > '" << recordFile.string() << "'\n";
    script << "exit " << exitCode << "\n";
    return script.str();
}

std::string ZipArchive(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<TestSupport::ZipEntry> zipEntries;
    for (const auto& [name, content] : entries) zipEntries.push_back({name, content, 0100644, true});
    return TestSupport::MakeZip(zipEntries);
}

// The recorder keeps a reference and unregisters through it in its destructor, so the manager must
// outlive it: declare the recorder after the manager.
EventRecorder::EventRecorder(Manager& manager) : m_manager(manager) {
    manager.EventSource<ProductListChangedEvent>::AddListener(this);
    manager.EventSource<ProductChangedEvent>::AddListener(this);
    manager.EventSource<DownloadProgressEvent>::AddListener(this);
    manager.EventSource<InstallFinishedEvent>::AddListener(this);
}

EventRecorder::~EventRecorder() {
    m_manager.EventSource<ProductListChangedEvent>::RemoveListener(this);
    m_manager.EventSource<ProductChangedEvent>::RemoveListener(this);
    m_manager.EventSource<DownloadProgressEvent>::RemoveListener(this);
    m_manager.EventSource<InstallFinishedEvent>::RemoveListener(this);
}

void EventRecorder::OnEvent(const ProductListChangedEvent&) {
    entries.push_back("list");
}

void EventRecorder::OnEvent(const ProductChangedEvent& event) {
    entries.push_back("changed " + event.key.id + " " +
                      ProductStateToString(m_manager.GetProduct(event.key).installer.state));
    // Called after the entry is stored, so events that the callback itself triggers are listed
    // after this one.
    if (onChanged) onChanged(event);
}

void EventRecorder::OnEvent(const DownloadProgressEvent& event) {
    progress.push_back(event);
    // Complete is tested first, so an event with both flags set is recorded as complete.
    if (event.complete) {
        std::ostringstream text;
        text << "complete " << event.key.id << " " << event.progress;
        entries.push_back(text.str());
    } else if (event.interrupted) {
        entries.push_back("interrupted " + event.key.id);
    } else {
        entries.push_back("progress " + event.key.id);
    }
}

void EventRecorder::OnEvent(const InstallFinishedEvent& event) {
    // An uninstall adds a last word, as in "finished ID succeeded uninstall", and Has needs that
    // full text.
    entries.push_back("finished " + event.key.id + (event.succeeded ? " succeeded" : " failed") +
                      (event.uninstall ? " uninstall" : ""));
}

std::vector<std::string> EventRecorder::WithoutProgress() const {
    std::vector<std::string> result;
    for (const auto& entry : entries) {
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        // Complete and interrupted entries stay in.
        if (entry.rfind("progress ", 0) != 0) result.push_back(entry);
    }
    return result;
}

bool EventRecorder::Has(const std::string& entry) const {
    return Count(entry) > 0;
}

std::size_t EventRecorder::Count(const std::string& entry) const {
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), entry));
}

void ManagerFixture::SetUp() {
    m_downloads = m_root.Path() / "Downloads";
    fs::create_directories(m_downloads);
    Platform::SetKnownFolderOverride(Platform::KnownFolder::Downloads, m_downloads.string());
    // The records of what the updater made, per test.
    Platform::SetKnownFolderOverride(Platform::KnownFolder::State, (m_root.Path() / "state").string());
}

void ManagerFixture::TearDown() {
    Platform::ResetKnownFolderOverrides();
    // SetUp sets no OS version; this clears one that a test may have set, so it can't reach the
    // next test.
    Platform::SetOsVersionOverride(std::nullopt);
}

std::unique_ptr<Manager> ManagerFixture::MakeManager() {
    return std::make_unique<Manager>("", m_server.BaseUrl());
}

ProductDescription ManagerFixture::Soft(const std::string& id, const std::string& local, const std::string& name) {
    return ProductDescription(ProductKey{id, kSoftType}, name.empty() ? id : name, local, "");
}

// Sku, version and permalink are always overwritten, while a size or checksum already in the item
// is kept, so a test can announce values that don't fit the body. For the body "abc" an empty size
// becomes "3".
Item ManagerFixture::Release(const std::string& id, const std::string& version, const std::string& file,
                             const std::string& body, Item item) {
    item.sku = id;
    item.version = version;
    item.permalink = m_server.Url("/dl/" + file);
    if (item.size.empty()) item.size = std::to_string(body.size());
    if (item.checksum.empty()) item.checksum = Md5Of(body);
    m_server.ServeFile("/dl/" + file, body);
    // This answer covers a request for this id alone. For several ids in one request, pass the
    // returned items to Answer and serve that under the joined ids.
    ServeAnswer(kSoftType, id, Answer({item}));
    return item;
}

void ManagerFixture::ServeAnswer(const std::string& type, const std::string& ids, const std::string& answer) {
    TestSupport::TestServer::Response response;
    response.body = answer;
    m_server.SetResponse(ResourcesPath(type, ids), response);
}

bool ManagerFixture::Poll(Manager& manager, const std::function<bool()>& done, bool collect, int timeoutMs) {
    return TestSupport::WaitFor(
        [&] {
            manager.UpdateStates();
            if (collect) manager.ProcessCompletedInstallers();
            // The condition is checked after the manager has been advanced, so it sees the result
            // of the same round. With collect off, completed installers are left unprocessed by
            // this loop.
            return done();
        },
        timeoutMs);
}

std::int32_t ManagerFixture::State(Manager& manager, const std::string& id) {
    // Looks up products of the soft type only; for another type, ask the manager with a full key.
    return manager.GetProduct(ProductKey{id, kSoftType}).installer.state;
}

}  // namespace Velmora::ManagerTest
