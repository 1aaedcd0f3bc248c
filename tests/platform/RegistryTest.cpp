/*
 * Builds a small Wine prefix from two text files in a temporary folder, points WINEPREFIX at it,
 * and compares what the registry reader and the path mapper answer with tables of expected
 * results. The prefix object has to be alive before a lookup, because it sets the variable the
 * reader goes by and puts the old value back at the end. That variable belongs to the whole
 * process, so these tests cannot run side by side on threads. Malformed text goes straight to the
 * parser as a string, without a prefix.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "platform/Registry.h"
#include "support/TestEnvironment.h"

using namespace Velmora::TestSupport;
using namespace Velmora::Platform;

namespace {

// Backslashes are escaped twice, once for C++ and once for the registry format: four in this
// source are two in the file and one in the key or value. The Count, Expand and Binary entries are
// there to be turned down, since they are not plain strings.
const char* const kSystemReg =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to \\\\Machine\n"
    "\n"
    "#arch=win64\n"
    "\n"
    "[Software\\\\Vendor\\\\Product] 1700000000\n"
    "#time=1d9f0e1a2b3c4d5\n"
    "\"InstallDir\"=\"C:\\\\Program Files\\\\Vendor\\\\Product\"\n"
    "\"Quoted\"=\"say \\\"hi\\\"\"\n"
    "\"Count\"=dword:00000007\n"
    "\"Expand\"=str(2):\"%ProgramFiles%\\\\Vendor\"\n"
    "\"Binary\"=hex:00,01,02,\\\n"
    "  03,04\n"
    "@=\"default text\"\n"
    "\"Unicode\"=\"caf\\x00e9 \\xd83d\\xde00\"\n"
    "\n"
    "[Software\\\\Wow6432Node\\\\Vendor\\\\Product] 1700000000\n"
    "\"InstallDir\"=\"C:\\\\Program Files (x86)\\\\Vendor\\\\Product\"\n"
    "\"Only32\"=\"thirty-two\"\n"
    "\n"
    "[Software\\\\Classes\\\\.vnd] 1700000000\n"
    "@=\"Vendor.Document\"\n";

// Holds Path but no InstallDir, so a CurrentUser lookup of InstallDir that found something would
// show that the two files had been mixed up.
const char* const kUserReg =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"
    "\n"
    "[Software\\\\Vendor\\\\Product] 1700000000\n"
    "\"Path\"=\"D:\\\\Games\\\\Product\"\n";

// Points WINEPREFIX at a fresh folder with the two files; restores the variable afterwards.
class WinePrefix {
public:
    WinePrefix() {
        // The text is copied at once, because a later setenv may invalidate the pointer getenv
        // returned. m_old stays empty when the variable was not set, which the destructor needs to
        // tell "unset" from "set to an empty string".
        if (const char* old = std::getenv("WINEPREFIX")) m_old = old;
        WriteFile(m_dir / "system.reg", kSystemReg);
        WriteFile(m_dir / "user.reg", kUserReg);
        ::setenv("WINEPREFIX", m_dir.Str().c_str(), 1);
    }
    ~WinePrefix() {
        if (m_old) {
            ::setenv("WINEPREFIX", m_old->c_str(), 1);
        } else {
            ::unsetenv("WINEPREFIX");
        }
    }
    const TempDir& Dir() const { return m_dir; }

private:
    TempDir m_dir;
    std::optional<std::string> m_old;
};

}  // namespace

TEST(Registry, ReadsStringValuesOfTheWinePrefix) {
    WinePrefix prefix;
    struct Case {
        RegistryRoot root;
        const char* key;
        const char* value;
        RegistryView view;
        std::optional<std::string> expected;
    };
    const RegistryView v64 = RegistryView::Registry64;
    // An empty value name asks for the key's "@" entry. The Default rows expect the Wow6432Node
    // branch, so the same key and name give "Program Files (x86)" there and "Program Files" in the
    // 64-bit view. ClassesRoot ".vnd" is found under Software\Classes of system.reg in both views.
    // The surrogate pair d83d de00 must come out as the four UTF-8 bytes F0 9F 98 80.
    const Case cases[] = {
        {RegistryRoot::LocalMachine, "Software\\Vendor\\Product", "InstallDir", v64,
         std::string("C:\\Program Files\\Vendor\\Product")},
        {RegistryRoot::LocalMachine, "SOFTWARE\\vendor\\PRODUCT", "installdir", v64,
         std::string("C:\\Program Files\\Vendor\\Product")},
        {RegistryRoot::LocalMachine, "Software\\Vendor\\Product", "Quoted", v64, std::string("say \"hi\"")},
        {RegistryRoot::LocalMachine, "Software\\Vendor\\Product", "", v64, std::string("default text")},
        {RegistryRoot::LocalMachine, "Software\\Vendor\\Product", "Unicode", v64,
         std::string("caf\xC3\xA9 \xF0\x9F\x98\x80")},
        {RegistryRoot::LocalMachine, "Software\\Vendor\\Product", "Count", v64, std::nullopt},
        {RegistryRoot::LocalMachine, "Software\\Vendor\\Product", "Expand", v64, std::nullopt},
        {RegistryRoot::LocalMachine, "Software\\Vendor\\Product", "Binary", v64, std::nullopt},
        {RegistryRoot::LocalMachine, "Software\\Vendor\\Product", "Missing", v64, std::nullopt},
        {RegistryRoot::LocalMachine, "Software\\Vendor", "InstallDir", v64, std::nullopt},
        {RegistryRoot::LocalMachine, "Software\\Vendor\\Product", "Only32", v64, std::nullopt},
        // A 32-bit program's view of a 64-bit prefix.
        {RegistryRoot::LocalMachine, "Software\\Vendor\\Product", "InstallDir", RegistryView::Default,
         std::string("C:\\Program Files (x86)\\Vendor\\Product")},
        {RegistryRoot::LocalMachine, "Software\\Vendor\\Product", "Only32", RegistryView::Default,
         std::string("thirty-two")},
        {RegistryRoot::CurrentUser, "Software\\Vendor\\Product", "Path", v64, std::string("D:\\Games\\Product")},
        {RegistryRoot::CurrentUser, "Software\\Vendor\\Product", "InstallDir", v64, std::nullopt},
        {RegistryRoot::ClassesRoot, ".vnd", "", v64, std::string("Vendor.Document")},
        {RegistryRoot::ClassesRoot, ".vnd", "", RegistryView::Default, std::string("Vendor.Document")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReadRegistryString(c.root, c.key, c.value, c.view), c.expected) << c.key << " / " << c.value;
}

TEST(Registry, AMissingPrefixOrFileIsNotFound) {
    WinePrefix prefix;
    boost::filesystem::remove(prefix.Dir() / "user.reg");
    EXPECT_FALSE(ReadRegistryString(RegistryRoot::CurrentUser, "Software\\Vendor\\Product", "Path",
                                    RegistryView::Registry64));
    ::setenv("WINEPREFIX", (prefix.Dir() / "nowhere").string().c_str(), 1);
    // This value does exist in the fixture's own folder, so a reader that remembered the earlier
    // prefix would find it and fail here.
    EXPECT_FALSE(ReadRegistryString(RegistryRoot::LocalMachine, "Software\\Vendor\\Product", "InstallDir",
                                    RegistryView::Registry64));
}

TEST(Registry, WithoutWinePrefixTheHomePrefixIsRead) {
    WinePrefix prefix;  // restores WINEPREFIX afterwards
    ::unsetenv("WINEPREFIX");
    // The test needs HOME to be set, and to a folder whose .wine it may create and remove whole.
    const std::string home = std::getenv("HOME");
    WriteFile(boost::filesystem::path(home) / ".wine/system.reg",
              "[Software\\\\Home] 1\n\"Where\"=\"C:\\\\home\"\n");
    EXPECT_EQ(ReadRegistryString(RegistryRoot::LocalMachine, "Software\\Home", "Where", RegistryView::Registry64),
              std::string("C:\\home"));
    EXPECT_EQ(WinePathToNative("C:\\Program Files\\A"), home + "/.wine/dosdevices/c:/Program Files/A");
    boost::filesystem::remove_all(boost::filesystem::path(home) / ".wine");
}

TEST(Registry, WindowsPathsMapIntoTheDosDevicesOfThePrefix) {
    WinePrefix prefix;
    const std::string root = prefix.Dir().Str() + "/dosdevices/";
    // Only a single letter followed by a colon counts as a drive; it is lower-cased and placed
    // below dosdevices. "CC:\x" and relative paths merely get their separators turned.
    const std::pair<const char*, std::string> cases[] = {
        {"C:\\Program Files\\A\\b.exe", root + "c:/Program Files/A/b.exe"},
        {"d:/Games", root + "d:/Games"},
        {"Z:", root + "z:"},
        {"relative\\part", "relative/part"},
        {"/already/native", "/already/native"},
        {"CC:\\x", "CC:/x"},
    };
    for (const auto& [windows, native] : cases) EXPECT_EQ(WinePathToNative(windows), native) << windows;
}

TEST(Registry, MalformedFilesNeverCrashTheReader) {
    const char* const broken[] = {
        "[Software\\\\Vendor", "[Software\\\\Vendor]\n\"A", "[Software\\\\Vendor]\n\"A\"=\"unterminated",
        "[Software\\\\Vendor]\n\"A\"=\"ends in escape\\", "[Software\\\\Vendor]\n\"A\"=\"\\x\"",
        "[Software\\\\Vendor]\n\"A\"", "[Software\\\\Vendor]\n\"A\"=", "[]\n@=\"x\"", "\\\\\\\"",
        "[Software\\\\Vendor]\n\"A\"=\"\\xd800\"",
    };
    // The results are dropped on purpose: reaching the next line is the test.
    for (const char* content : broken) (void)FindRegistryString(content, "Software\\Vendor", "A");
    // A high surrogate without its partner becomes U+FFFD (EF BF BD), and the "x" after it is
    // kept.
    EXPECT_EQ(FindRegistryString("[Software\\\\Vendor]\n\"A\"=\"\\xd800x\"", "Software\\Vendor", "A"),
              std::string("\xEF\xBF\xBDx"));
    EXPECT_EQ(FindRegistryString("[]\n@=\"root default\"\r\n", "", ""), std::string("root default"));

    // A fixed seed gives the same 3000 inputs in each run, so a failure can be repeated.
    std::mt19937 random(777);
    const std::string base = kSystemReg;
    const char alphabet[] = "[]\"\\@=x0\n:";
    for (int round = 0; round < 3000; ++round) {
        // The length is at most size - 1, so at least the last character is missing in each round.
        std::string content = base.substr(0, random() % base.size());
        const int edits = 1 + static_cast<int>(random() % 6);
        // The emptiness check also keeps the remainder below from dividing by zero; sizeof minus
        // one leaves the alphabet's closing NUL out of the choice.
        for (int i = 0; i < edits && !content.empty(); ++i)
            content[random() % content.size()] = alphabet[random() % (sizeof alphabet - 1)];
        (void)FindRegistryString(content, "Software\\Vendor\\Product", "InstallDir");
    }
}
