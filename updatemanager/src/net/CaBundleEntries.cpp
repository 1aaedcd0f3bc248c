// The built-in root list: the generated entries, plus any added later (tests add their own root).

#include "net/CaBundleEntries.h"

#include <mutex>

namespace Poco::Velmora {

namespace {

std::mutex& ListMutex() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string>& List() {
    static std::vector<std::string> list;
    return list;
}

bool& Filled() {
    static bool filled = false;
    return filled;
}

void FillLocked() {
    if (Filled()) {
        return;
    }
    Filled() = true;
    std::vector<std::string> generated;
    generated.reserve(kGeneratedCaBundleCount);
    for (unsigned i = 0; i < kGeneratedCaBundleCount; ++i) {
        generated.emplace_back(kGeneratedCaBundle[i]);
    }
    // Entries added before the first use come after the generated ones.
    generated.insert(generated.end(), List().begin(), List().end());
    List().swap(generated);
}

}  // namespace

std::vector<std::string> CaBundleEntries() {
    std::lock_guard<std::mutex> lock(ListMutex());
    FillLocked();
    return List();
}

std::size_t CaBundleEntryCount() {
    std::lock_guard<std::mutex> lock(ListMutex());
    FillLocked();
    return List().size();
}

void AddCaBundleEntry(const std::string& pem) {
    std::lock_guard<std::mutex> lock(ListMutex());
    std::string entry = pem;
    if (!entry.empty() && entry.back() != '\n') {
        entry += '\n';
    }
    List().push_back(std::move(entry));
}

}  // namespace Poco::Velmora
