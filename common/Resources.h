#pragma once
// Process-wide facts about where things live: the machine's program data folder, the product
// name derived from this module's file name, and the resources folder ($XDG_CACHE_HOME/updater/,
// default ~/.cache/updater/, made on first use). Created on first use, immutable afterwards, destroyed at process exit.

#include <string>

#include "common/Singleton.h"

namespace Velmora {

class Resources : public CSingleton<Resources> {
public:
    ~Resources() override = default;

    // A copy of the resources folder (ending in '/'), made (mode 0700) when missing; logs "Resources
    // Folder not yet defined" when it is empty (no cache folder can be had: HOME unset).
    std::string GetResourcesFolder() const;

    const std::string& ProgramDataFolder() const { return m_programData; }
    const std::string& ProductName() const { return m_productName; }

    // "C:\Apps\My.Tool.exe" -> "MY.TOOL": file name after the last separator, upper-cased,
    // without its last extension.
    static std::string ProductNameFromModulePath(const std::string& modulePath);

private:
    friend class CSingleton<Resources>;
    Resources();

    std::string m_programData;
    std::string m_productName;
    std::string m_resourcesFolder;
};

}  // namespace Velmora
