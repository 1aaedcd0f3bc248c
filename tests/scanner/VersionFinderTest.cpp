/*
 * Checks how versions are read from PE images, JSON files and files located through registry
 * values, how a set of finders combines their answers, and how macros in paths expand. The tests
 * share a fixture that holds a temporary folder and drops known-folder overrides when a test ends.
 * Many are tables whose rows prepare a file, run a finder and compare its return value, existence
 * flag and version string separately. Where a table checks the flag, it is seeded with the
 * opposite of the expected value, so a finder that forgets to write it fails.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/Env.h"
#include "support/PeImageWriter.h"
#include "platform/KnownFolders.h"
#include "scanner/FileVersionFinder.h"
#include "scanner/JsonVersionFinder.h"
#include "scanner/PathMacros.h"
#include "scanner/RegKeyVersionFinder.h"
#include "scanner/VersionFinderSet.h"
#include "support/TestEnvironment.h"

using namespace Velmora::UpdateManager;
using namespace Velmora::TestSupport;
using Velmora::Platform::KnownFolder;
namespace fs = boost::filesystem;

namespace {

PeImageOptions Version(std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
    PeImageOptions options;
    options.version[0] = a;
    options.version[1] = b;
    options.version[2] = c;
    options.version[3] = d;
    return options;
}

// Sets or clears an environment variable for one test and puts the old value back.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : m_name(name) {
        // Copied into a string before the variable changes, because the pointer from getenv may
        // not survive a later set or unset.
        if (const char* old = std::getenv(name)) m_old = old;
        // A null value removes the variable, so a test can tell "not set" from "set but empty".
        if (value != nullptr) {
            Velmora::TestSupport::Env::Set(name, value);
        } else {
            Velmora::TestSupport::Env::Unset(name);
        }
    }
    // Objects for the same variable may be nested: they are destroyed in reverse order, so the
    // outermost one puts back the first value.
    ~EnvVar() {
        if (m_old) {
            Velmora::TestSupport::Env::Set(m_name, *m_old);
        } else {
            Velmora::TestSupport::Env::Unset(m_name);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive the object; string literals do.
    const char* m_name;
    // Empty when the variable did not exist before, which makes the destructor remove it instead
    // of setting it to "".
    std::optional<std::string> m_old;
};

class FinderTest : public ::testing::Test {
protected:
    // The overrides live outside the fixture, so without this a folder set by one test would still
    // be in force in the next. It runs after a failed check too.
    void TearDown() override { Velmora::Platform::ResetKnownFolderOverrides(); }
    TempDir m_dir;
};

}  // namespace

// Only the low eight bits of the major part survive: 300 is 256 + 44 and reads as 44, and 256
// reads as 0. The next two parts pass 65535 unchanged.
TEST_F(FinderTest, GetFileVersionKeepsEightBitsOfTheMajorVersion) {
    const std::pair<PeImageOptions, const char*> cases[] = {
        {Version(1, 6, 2, 852), "1.6.2.852"},
        {Version(300, 1, 2, 3), "44.1.2.3"},
        {Version(256, 65535, 65535, 0), "0.65535.65535.0"},
        // The minor version keeps all of its 16 bits: 1.300 must not read as 1.44.
        {Version(1, 300, 0, 0), "1.300.0.0"},
    };
    for (const auto& [options, expected] : cases) {
        WritePeImage(m_dir / "tool.exe", options);
        std::string version = "before";
        EXPECT_TRUE(GetFileVersion((m_dir / "tool.exe").string(), version)) << expected;
        EXPECT_EQ(version, expected);
    }
    // Paths beyond 7-bit characters are read like any other.
    WritePeImage(m_dir / "outil-été.exe", Version(2, 0, 0, 1));
    std::string version;
    EXPECT_TRUE(GetFileVersion((m_dir / "outil-été.exe").string(), version));
    EXPECT_EQ(version, "2.0.0.1");
    // A failed read must leave the caller's string as it was, not clear it.
    version = "kept";
    EXPECT_FALSE(GetFileVersion((m_dir / "missing.exe").string(), version));
    EXPECT_EQ(version, "kept");
}

// The flag tells whether the file is there, the return value whether a version could be read.
// plain.exe is there but is no PE image, so it exists without being found.
TEST_F(FinderTest, FileFinderReportsExistenceAndVersionSeparately) {
    WritePeImage(m_dir / "app.exe", Version(1, 6, 2, 852));
    WriteFile(m_dir / "plain.exe", "no image");
    LogCapture capture({"update_manager"});
    struct Case {
        const char* name;
        bool found;
        bool exists;
        const char* version;
    };
    const Case cases[] = {
        {"app.exe", true, true, "1.6.2.852"},
        {"plain.exe", false, true, "old"},
        {"missing.exe", false, false, "old"},
    };
    for (const auto& c : cases) {
        const FileVersionFinder finder((m_dir / c.name).string());
        std::string version = "old";
        bool exists = !c.exists;
        EXPECT_EQ(finder.FindVersion(version, exists), c.found) << c.name;
        EXPECT_EQ(exists, c.exists) << c.name;
        EXPECT_EQ(version, c.version) << c.name;
    }
    // The capture is not cleared between rows, so the line logged for the first row can still be
    // checked here.
    EXPECT_TRUE(capture.Contains("FileVersion: Found version 1.6.2.852 for item " + (m_dir / "app.exe").string()))
        << capture.All();
}

// A number is accepted and comes back as text. A missing top-level member gets the same syntax
// warning as broken or empty content. An empty version string is different: it is copied out and
// nothing is warned about, yet the result is still "not found".
TEST_F(FinderTest, JsonFinderReadsTheTopLevelVersionMember) {
    LogCapture capture({"update_manager"});
    struct Case {
        const char* content;  // nullptr: no file
        bool found;
        bool exists;
        const char* version;
        bool warned;
    };
    const Case cases[] = {
        {R"({"version": "2.5.0.1", "other": 1})", true, true, "2.5.0.1", false},
        {R"({"version": 3})", true, true, "3", false},
        {R"({"nested": {"version": "9"}})", false, true, "old", true},
        {R"({"version": )", false, true, "old", true},
        {"", false, true, "old", true},
        {R"({"version": ""})", false, true, "", false},
        {nullptr, false, false, "old", false},
    };
    for (const auto& c : cases) {
        const fs::path file = m_dir / "info.json";
        // The rows share one file name. Without the removal, the row with no file would read what
        // the row before it wrote and report that the file exists.
        fs::remove(file);
        if (c.content != nullptr) WriteFile(file, c.content);
        // A warning left from an earlier row would fail the rows that expect none, such as the one
        // with the empty version.
        capture.Clear();
        const JsonVersionFinder finder(file.string());
        std::string version = "old";
        bool exists = !c.exists;
        EXPECT_EQ(finder.FindVersion(version, exists), c.found) << (c.content ? c.content : "no file");
        EXPECT_EQ(exists, c.exists) << (c.content ? c.content : "no file");
        EXPECT_EQ(version, c.version) << (c.content ? c.content : "no file");
        EXPECT_EQ(capture.Contains("Bad json syntax in file '" + file.string() + "': "), c.warned) << capture.All();
        if (c.found) {
            EXPECT_TRUE(capture.Contains("JsonVersion: Found version " + version + " for item " + file.string()));
        }
    }
}

// When no finder succeeds, the set replaces the version with a word: "unknown" if an item exists
// but gives no version, "not_installed" if none exists.
TEST_F(FinderTest, SetTellsUnknownFromNotInstalledAndStopsAtTheFirstFind) {
    WritePeImage(m_dir / "app.exe", Version(3, 1, 0, 0));
    WriteFile(m_dir / "noversion.json", R"({"name": "x"})");
    WriteFile(m_dir / "good.json", R"({"version": "7.0"})");
    const auto file = [&](const char* name) { return std::make_unique<FileVersionFinder>((m_dir / name).string()); };
    const auto json = [&](const char* name) { return std::make_unique<JsonVersionFinder>((m_dir / name).string()); };

    LogCapture capture({"update_manager"});
    struct Outcome {
        bool found;
        bool exists;
        std::string version;
    };
    const auto run = [](const VersionFinderSet& set) {
        Outcome outcome{false, false, "old"};
        outcome.found = set.FindVersion(outcome.version, outcome.exists);
        return outcome;
    };

    VersionFinderSet unknown;
    unknown.Add(file("missing.exe"));
    // One existing item is enough: missing.exe reports false, noversion.json reports true, and the
    // set's flag ends up true.
    unknown.Add(json("noversion.json"));
    Outcome o = run(unknown);
    EXPECT_FALSE(o.found);
    EXPECT_TRUE(o.exists);
    EXPECT_EQ(o.version, "unknown");
    EXPECT_TRUE(capture.Contains("VersionFinderSet: Didn't find any version number."));

    VersionFinderSet missing;
    missing.Add(file("missing.exe"));
    missing.Add(json("missing.json"));
    o = run(missing);
    EXPECT_FALSE(o.found);
    EXPECT_FALSE(o.exists);
    EXPECT_EQ(o.version, "not_installed");

    // A set without finders answers like one whose items are all missing.
    o = run(VersionFinderSet());
    EXPECT_FALSE(o.found);
    EXPECT_EQ(o.version, "not_installed");

    VersionFinderSet firstWins;
    firstWins.Add(file("missing.exe"));
    firstWins.Add(file("app.exe"));
    firstWins.Add(json("good.json"));
    // The two failing sets above logged the "Didn't find" line, which the last check here must not
    // see.
    capture.Clear();
    o = run(firstWins);
    EXPECT_TRUE(o.found);
    EXPECT_TRUE(o.exists);
    EXPECT_EQ(o.version, "3.1.0.0");
    EXPECT_FALSE(capture.Contains("JsonVersion: Found version")) << "later finders must not be asked";
    EXPECT_FALSE(capture.Contains("VersionFinderSet: Didn't find any version number."));
}

TEST_F(FinderTest, PathMacrosNameTheKnownFolders) {
    using Velmora::Platform::SetKnownFolderOverride;
    // The four values differ, so a macro that picked the wrong folder would show.
    SetKnownFolderOverride(KnownFolder::ProgramFilesX86, std::string("/pf86"));
    SetKnownFolderOverride(KnownFolder::ProgramFilesX64, std::string("/pf64"));
    SetKnownFolderOverride(KnownFolder::ProgramData, std::string("/data"));
    SetKnownFolderOverride(KnownFolder::Profile, std::string("/home/u"));
    // Names match in lower case only, and unknown or unclosed ones stay as written. In "<x<data>"
    // the text from the first '<' to the next '>' counts as one unknown name, so the inner macro
    // is not expanded. Separators are not tidied: "/<user>" becomes "//home/u".
    const std::pair<const char*, const char*> cases[] = {
        {"<pf86>\\A\\b.exe", "/pf86\\A\\b.exe"},
        {"<pf64>/A/b.exe", "/pf64/A/b.exe"},
        {"<data><user>", "/data/home/u"},
        {"<x<data>", "<x<data>"},
        {"<x<data>>", "<x<data>>"},
        {"<PF64>\\A", "<PF64>\\A"},
        {"a<pf86", "a<pf86"},
        {"<other>/<user>", "<other>//home/u"},
        {"no macros", "no macros"},
        {"<>", "<>"},
    };
    for (const auto& [text, expanded] : cases) EXPECT_EQ(ExpandPathMacros(text), expanded) << text;

    // Inserted text is not looked at again.
    SetKnownFolderOverride(KnownFolder::ProgramData, std::string("<user>"));
    // Profile is still /home/u, so a second pass over the result would give "/home/u/x".
    EXPECT_EQ(ExpandPathMacros("<data>/x"), "<user>/x");
}

TEST_F(FinderTest, Pf64FallsBackToTheSystemDriveOnlyWhenTheFolderCannotBeHad) {
    using Velmora::Platform::SetKnownFolderOverride;
    // nullopt makes the folder unavailable. Only <pf64> has a fallback for that; <data> then stays
    // as written.
    SetKnownFolderOverride(KnownFolder::ProgramFilesX64, std::nullopt);
    SetKnownFolderOverride(KnownFolder::ProgramData, std::nullopt);
    {
        // The block ends this object's life, so SystemDrive is restored before the cases below set
        // it anew.
        EnvVar drive("SystemDrive", "C:");
        EXPECT_EQ(ExpandPathMacros("<pf64>\\A\\b.exe"), "C:\\Program Files\\A\\b.exe");
        EXPECT_EQ(ExpandPathMacros("<PF64>\\A\\b.exe"), "<PF64>\\A\\b.exe");
        EXPECT_EQ(ExpandPathMacros("<data>\\x"), "<data>\\x");
    }
    // Unset and empty both mean there is no drive; using the empty one would give "\Program
    // Files\A". The cast is needed because the list must have a single element type.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        EnvVar drive("SystemDrive", value);
        EXPECT_EQ(ExpandPathMacros("<pf64>\\A"), "<pf64>\\A");
    }
    // With the folder available again, SystemDrive is set but must be ignored.
    SetKnownFolderOverride(KnownFolder::ProgramFilesX64, std::string("/opt64"));
    EnvVar drive("SystemDrive", "C:");
    EXPECT_EQ(ExpandPathMacros("<pf64>\\A"), "/opt64\\A");
}

// The root's name only has to begin the key, so "HKEY_LOCAL_MACHINEX\a" still gives LocalMachine.
// The short form HKLM is not accepted.
TEST_F(FinderTest, ParseRegistryRootAcceptsTheThreeRootsInAnyCase) {
    using Velmora::Platform::RegistryRoot;
    LogCapture capture;
    const std::pair<const char*, std::optional<RegistryRoot>> cases[] = {
        {"HKEY_CURRENT_USER\\Software", RegistryRoot::CurrentUser},
        {"hkey_local_machine\\software", RegistryRoot::LocalMachine},
        {"HKEY_CLASSES_ROOT", RegistryRoot::ClassesRoot},
        {"HKEY_LOCAL_MACHINEX\\a", RegistryRoot::LocalMachine},
        {"HKLM\\Software", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [key, root] : cases) EXPECT_EQ(ParseRegistryRoot(key), root) << key;
    // The message's newline is written escaped: one log line.
    EXPECT_EQ(capture.Matching("Reg Key is none of {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT}\\n "
                               "The registrykey could not be resolved.")
                  .size(),
              2u)
        << capture.All();
    EXPECT_TRUE(capture.Contains("| external"));
}

// Slash and backslash both separate, and the last one of either kind wins. A key ending in a
// separator has an empty value name; one without a separator serves whole as both key path and
// value name.
TEST_F(FinderTest, RegKeyFinderSplitsTheFullKeyAtItsLastSeparator) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product\\InstallDir", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product",
         "InstallDir"},
        {"HKEY_CURRENT_USER\\A/B", "HKEY_CURRENT_USER\\A", "B"},
        {"HKEY_CURRENT_USER\\A\\", "HKEY_CURRENT_USER\\A", ""},
        {"NoSeparator", "NoSeparator", "NoSeparator"},
    };
    for (const auto& [full, key, value] : cases) {
        const RegKeyVersionFinder finder(full, "f.exe", "");
        EXPECT_EQ(finder.KeyPath(), key) << full;
        EXPECT_EQ(finder.ValueName(), value) << full;
    }
}

// The value gives a Windows folder, the optional subfolder and the file name are joined to it, and
// the result is looked up through the prefix's C: link before the PE version is read.
TEST_F(FinderTest, RegKeyFinderReadsTheFileInTheFolderTheValueNames) {
    // A Wine prefix: C: is dosdevices/c: -> ../drive_c, the product installed beneath it.
    const fs::path prefix = m_dir / "prefix";
    fs::create_directories(prefix / "dosdevices");
    fs::create_directories(prefix / "drive_c/Program Files/Vendor/Product/bin");
    fs::create_symlink("../drive_c", prefix / "dosdevices/c:");
    WritePeImage(prefix / "drive_c/Program Files/Vendor/Product/bin/tool.exe", Version(1, 6, 2, 852));
    WriteFile(prefix / "drive_c/Program Files/Vendor/Product/readme.txt", "not an image");
    // A folder name of 3000 characters is beyond what common Linux file systems allow (255 bytes).
    // The finder must answer false for it, not throw.
    const std::string longValue(3000, 'x');
    // Four backslashes in this source are two in the file and one in the value. The stored key
    // says "Software" while the rows ask for "SOFTWARE" or "software", so lookups must ignore
    // case. system.reg holds the machine's keys only, which is why the HKEY_CURRENT_USER row finds
    // nothing.
    WriteFile(prefix / "system.reg",
              "WINE REGISTRY Version 2\n\n[Software\\\\Vendor\\\\Product] 1700000000\n"
              "\"InstallDir\"=\"C:\\\\Program Files\\\\Vendor\\\\Product\"\n"
              "\"Slashed\"=\"C:\\\\Program Files\\\\Vendor\\\\Product\\\\\"\n"
              "\"Number\"=dword:00000001\n"
              "\"Long\"=\"C:\\\\" + longValue + "\"\n");
    EnvVar winePrefix("WINEPREFIX", prefix.string().c_str());
    LogCapture capture({"update_manager"});

    struct Case {
        const char* fullKey;
        const char* file;
        const char* subFolder;
        bool found;
        bool exists;
    };
    // Extra separators must not matter: a value ending in a backslash, or a file and subfolder
    // starting with one, lead to the same tool.exe. A dword value names no folder, so it counts as
    // missing.
    const Case cases[] = {
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product\\InstallDir", "bin\\tool.exe", "", true, true},
        {"hkey_local_machine\\software\\vendor\\product\\installdir", "bin\\tool.exe", "", true, true},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product\\InstallDir", "tool.exe", "bin", true, true},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product\\InstallDir", "\\tool.exe", "\\bin", true, true},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product\\Slashed", "bin\\tool.exe", "", true, true},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product\\InstallDir", "readme.txt", "", false, true},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product\\InstallDir", "bin\\missing.exe", "", false, false},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product\\Missing", "bin\\tool.exe", "", false, false},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product\\Number", "bin\\tool.exe", "", false, false},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product\\Long", "bin\\tool.exe", "", false, false},
        {"HKEY_CURRENT_USER\\SOFTWARE\\Vendor\\Product\\InstallDir", "bin\\tool.exe", "", false, false},
        {"HKLM\\SOFTWARE\\Vendor\\Product\\InstallDir", "bin\\tool.exe", "", false, false},
    };
    for (const auto& c : cases) {
        const RegKeyVersionFinder finder(c.fullKey, c.file, c.subFolder);
        std::string version = "old";
        bool exists = !c.exists;
        EXPECT_EQ(finder.FindVersion(version, exists), c.found) << c.fullKey << " " << c.file;
        EXPECT_EQ(exists, c.exists) << c.fullKey << " " << c.file;
        // A miss leaves the version alone; the words "unknown" and "not_installed" come from the
        // set, not from a single finder.
        EXPECT_EQ(version, c.found ? "1.6.2.852" : "old") << c.fullKey << " " << c.file;
    }
    // The logged item is the key path and value name joined by a slash, not the path of the file
    // that was read.
    EXPECT_TRUE(capture.Contains("RegKeyVersion: Found version 1.6.2.852 for item "
                                 "HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor\\Product/InstallDir"))
        << capture.All();
}
