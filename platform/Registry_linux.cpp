/*
 * Reads registry strings from the files of a Wine prefix and maps Windows paths into that prefix.
 * A lookup loads the whole file for the root, adjusts the key to the root and view, and leaves the
 * search to FindRegistryString. Both lookups and path mapping take the prefix from the environment
 * at each call.
 */
#include "platform/Registry.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace Velmora::Platform {
namespace {

std::string WinePrefix() {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix != nullptr && *prefix != '\0') return prefix;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::string();
    return std::string(home) + "/.wine";
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return content.str();
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<std::string> ReadRegistryString(RegistryRoot root, const std::string& subKey,
                                              const std::string& valueName, RegistryView view) {
    const std::string prefix = WinePrefix();
    if (prefix.empty()) return std::nullopt;
    const auto content = ReadWholeFile(prefix + (root == RegistryRoot::CurrentUser ? "/user.reg" : "/system.reg"));
    if (!content) return std::nullopt;
    std::string key = root == RegistryRoot::ClassesRoot ? "Software\\Classes\\" + subKey : subKey;
    // Software\X becomes Software\Wow6432Node\X; substr(9) drops the nine characters of
    // "Software\". Keys already under Wow6432Node are not redirected twice, and those under
    // Classes, so everything from ClassesRoot, stay as they are.
    if (view == RegistryView::Default && root != RegistryRoot::CurrentUser &&
        content->find("\n#arch=win64") != std::string::npos && StartsWithNoCase(key, "Software\\") &&
        !StartsWithNoCase(key, "Software\\Classes\\") && !StartsWithNoCase(key, "Software\\Wow6432Node\\")) {
        key = "Software\\Wow6432Node\\" + key.substr(9);
    }
    return FindRegistryString(*content, key, valueName);
}

std::string WinePathToNative(const std::string& windowsPath) {
    std::string path = windowsPath;
    // With the prefix /p, C:\Games\a.exe becomes /p/dosdevices/c:/Games/a.exe. The drive letter is
    // lowered because file names here are case-sensitive. A drive-relative path such as C:a.exe
    // gets no prefix.
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
        (path.size() == 2 || path[2] == '\\' || path[2] == '/')) {
        path = WinePrefix() + "/dosdevices/" + LowerAscii(path[0]) + ":" + path.substr(2);
    }
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

}  // namespace Velmora::Platform
