/*
 * Works out the process's folders and product name once, in the constructor, and serves them from
 * members that stay fixed. A lookup that fails is not fatal: it leaves its member as it was or
 * empty, and the log tells of it. Only the resources folder touches the disk later, each time its
 * path is asked for.
 */
#include "common/Resources.h"

#include <algorithm>
#include <boost/filesystem/operations.hpp>
#include <cctype>

#include "common/KnownFolderPath.h"
#include "common/Log.h"
#include "platform/PrivateFile.h"
#include "platform/ProcessInfo.h"

namespace Velmora {
namespace {

std::string ToUpper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Deletes the instance when the process exits.
struct ResourcesCleanup {
    // Harmless when no instance was ever created, since deleting null does nothing.
    ~ResourcesCleanup() { CSingleton<Resources>::DestroyInstance(); }
} g_resourcesCleanup;

}  // namespace

Resources::Resources() {
    std::string cache;
    if (GetKnownFolderPath(KnownFolder::Cache, cache)) m_resourcesFolder = cache + "/updater/";
    const bool found = GetKnownFolderPath(KnownFolder::ProgramData, m_programData);
    VELMORA_LOG("description", LogInfo, "[CONF] ProgramData Path : " << m_programData);
    if (!found) VELMORA_LOG("description", LogError, "[CONF] ProgramData not found - Path : " << m_programData);
    // Both separator kinds go, so "/data/x//" becomes "/data/x"; a lone "/" ends up empty.
    while (!m_programData.empty() && (m_programData.back() == '/' || m_programData.back() == '\\'))
        m_programData.pop_back();

    const std::string modulePath = ToUpper(Platform::GetModulePath());
    VELMORA_LOG("description", LogNotice, "[CONF] GetDyLibFullPath filename: " << modulePath);
    if (modulePath.empty()) {
        VELMORA_LOG("description", LogNotice, "[CONF] DyLibFullPath not found - Path : " << modulePath);
        return;
    }
    m_productName = ProductNameFromModulePath(modulePath);
    VELMORA_LOG("description", LogNotice, "[CONF] productname: " << m_productName);
}

std::string Resources::ProductNameFromModulePath(const std::string& modulePath) {
    const std::string upper = ToUpper(modulePath);
    const auto separator = upper.find_last_of("\\/");
    const std::string fileName = separator == std::string::npos ? upper : upper.substr(separator + 1);
    // A name without a dot stays whole, while ".TOOL" has its only dot at 0 and gives an empty
    // name.
    const auto dot = fileName.rfind('.');
    return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

std::string Resources::GetResourcesFolder() const {
    if (m_resourcesFolder.empty()) {
        VELMORA_LOG("description", LogError, "Resources Folder not yet defined");
        return m_resourcesFolder;
    }
    // Made on first use, private to the user and never reached through a link: it holds files
    // written from server answers.
    std::string error;
    if (!Platform::MakeOwnFolder(m_resourcesFolder, 1, &error)) {
        // Failure is only logged: the path is still returned, so a caller cannot take the folder's
        // existence for granted.
        VELMORA_LOG("description", LogError, "Cannot create the resources folder " << m_resourcesFolder << ": " << error);
    }
    return m_resourcesFolder;
}

}  // namespace Velmora
