/*
 * Checks how a JSON product definition becomes a list of products with version finders, and how
 * those finders then decide what is installed. A test typically writes its definition into a
 * temporary directory, loads it into a "windows" scanner and compares the products, finder sets
 * and logged messages. Loading only prepares the records, which start as "not_installed"; Find
 * runs the finders and stores the result in the scanner. Log captures have to exist before the
 * call whose messages are checked. The known folders are redirected for each test and reset
 * afterwards, because that setting lives outside the scanner.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "support/PeImageWriter.h"
#include "common/Exception.h"
#include "platform/KnownFolders.h"
#include "scanner/FileVersionFinder.h"
#include "scanner/JsonVersionFinder.h"
#include "scanner/RegKeyVersionFinder.h"
#include "scanner/Scanner.h"
#include "support/TestEnvironment.h"

using namespace Velmora::UpdateManager;
using namespace Velmora::TestSupport;
using Velmora::Platform::KnownFolder;
using Velmora::Platform::SetKnownFolderOverride;
namespace fs = boost::filesystem;

namespace {

// GoogleTest builds a new fixture object for each test, so each gets its own temporary directory,
// while the folder overrides are shared by the process and need setting and resetting around every
// test.
class ScannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The overrides decide what path macros expand to, for example <data> to the "data"
        // directory and <pf86> to "pf86". The directories are not created here; a test that needs
        // files in them makes them itself.
        SetKnownFolderOverride(KnownFolder::ProgramData, (m_dir / "data").string());
        SetKnownFolderOverride(KnownFolder::ProgramFilesX86, (m_dir / "pf86").string());
        SetKnownFolderOverride(KnownFolder::ProgramFilesX64, (m_dir / "pf64").string());
        SetKnownFolderOverride(KnownFolder::Profile, (m_dir / "user").string());
    }
    // Without the reset, the overrides would carry over into whatever test runs next in the same
    // process.
    void TearDown() override { Velmora::Platform::ResetKnownFolderOverrides(); }

    // Writes the definition and loads it into a "windows" scanner.
    bool Load(Scanner& scanner, const std::string& json) {
        // Each call overwrites the same file, so a test can load several definitions in turn into
        // one scanner. An exception from the scanner passes through to the test.
        WriteFile(m_dir / "scanner.json", json);
        return scanner.Load(m_dir / "scanner.json");
    }

    // Returns the first record with the key, or null if there is none. The pointer leads into the
    // scanner's own list, so it must not be kept across another load.
    const ProductDescription* Product(const Scanner& scanner, const ProductKey& key) {
        for (const auto& p : scanner.Products()) {
            if (p.key == key) return &p;
        }
        return nullptr;
    }

    // Turns a finder set into text so that the kind, the order and the path of its finders can be
    // compared in one go. The key must have a finder set. A finder of a kind not listed here is
    // left out of the result without notice, so a new kind needs a branch of its own.
    std::vector<std::string> FinderPaths(const Scanner& scanner, const ProductKey& key) {
        std::vector<std::string> kinds;
        for (const auto& finder : scanner.FinderSets().at(key).Finders()) {
            if (auto json = dynamic_cast<const JsonVersionFinder*>(finder.get())) {
                kinds.push_back("json:" + json->Path().string());
            } else if (auto file = dynamic_cast<const FileVersionFinder*>(finder.get())) {
                kinds.push_back("file:" + file->Path().string());
            } else if (auto reg = dynamic_cast<const RegKeyVersionFinder*>(finder.get())) {
                // The parts are the key path, the value name, the file and the subfolder; the last
                // one is empty when the rule gives only two strings.
                kinds.push_back("regkey:" + reg->KeyPath() + "|" + reg->ValueName() + "|" + reg->File() + "|" +
                                reg->SubFolder());
            }
        }
        return kinds;
    }

    std::string Dir(const char* sub) const { return (m_dir / sub).string(); }

    TempDir m_dir;
};

// An entry that gives a sku but no type gets the type "soft", so this key matches every entry
// below that says just "sku": "ABC".
const ProductKey kAbc{"ABC", "soft"};

}  // namespace

TEST_F(ScannerTest, ProductIdentitiesAreReadAsTheFileGivesThem) {
    Scanner scanner("windows");
    LogCapture capture;
    ASSERT_TRUE(Load(scanner, R"({
        "version": "3.2",
        "self": {"sku": "UPDATER", "type": "tool"},
        "scanner": [
            {"sku": "ABC", "name": "Abc"},
            {"product_id": 42, "type": "firmware", "name": "Box"},
            {"product_id": "-7", "name": "Negative"},
            {"product_id": 1, "sku": "BOTH", "name": "Both"},
            {"product_id": "x1", "name": "NotANumber"},
            {"product_id": 3000000000, "name": "TooLarge"},
            {"sku": "NONAME"}
        ]})"));
    EXPECT_TRUE(scanner.IsLoaded());
    EXPECT_EQ(scanner.DefinitionVersion(), "3.2");
    EXPECT_EQ(scanner.Self(), (ProductKey{"UPDATER", "tool"}));
    std::vector<std::string> keys;
    for (const auto& p : scanner.Products()) keys.push_back(p.key.ToString() + "=" + p.name);
    // The file lists ABC, 42 and -7, but the products come back ordered by identity, with the type
    // not deciding the order here. A product_id is accepted as a number or as text holding one,
    // and becomes the text of the key.
    EXPECT_EQ(keys, (std::vector<std::string>{"soft/-7=Negative", "firmware/42=Box", "soft/ABC=Abc"}));

    // Each of these breaks the identity rule differently: both identifiers given, text that is not
    // a number, and 3000000000, which is above the signed 32-bit limit of 2147483647. A bad entry
    // is logged and skipped, and the others still load.
    for (const char* name : {"Both", "NotANumber", "TooLarge"}) {
        EXPECT_TRUE(capture.Contains(std::string("Bad scanner definition for product '") + name +
                                     "': product requires product_id (int) OR sku (string)."))
            << name << "\n" << capture.All();
    }
    // The entry without a name has nothing to put between the quotes, so the message shows an
    // empty name and the failed lookup as its reason.
    EXPECT_TRUE(capture.Contains("Bad scanner definition for product '': No such node (name)")) << capture.All();
    const ProductDescription* abc = Product(scanner, kAbc);
    ASSERT_NE(abc, nullptr);
    // These are the values after loading alone. Nothing has been searched for yet, and the server
    // is queried unless the entry or its macro says otherwise.
    EXPECT_EQ(abc->localVersion, "not_installed");
    EXPECT_TRUE(abc->queryServer);
    EXPECT_TRUE(abc->latestVersion.empty());
}

TEST_F(ScannerTest, MacrosSupplyMembersTheEntryLacks) {
    Scanner scanner("windows");
    LogCapture capture({"update_manager"});
    ASSERT_TRUE(Load(scanner, R"({
        "macros": {
            "product": {"sku": "OLD", "name": "Replaced"},
            "product": {"sku": "MAC", "type": "manual", "name": "From Macro", "get_resources": false,
                        "rules": [{"json": "/m/one.json"}, {"file": "/m/two.exe"}]}
        },
        "scanner": [
            {"macro": "product"},
            {"macro": "product", "sku": "OWN", "name": "Own", "rules": [{"file": "/own.exe"}]},
            {"macro": "product", "sku": "FLAG", "get_resources": "maybe"},
            {"macro": "product", "sku": "FLAG2", "get_resources": 1}
        ]})"));
    // The definition gives the macro twice under one name. The later one replaces the earlier, as
    // the sku MAC in the next lines confirms.
    EXPECT_EQ(scanner.Macros().size(), 1u);
    const ProductKey macroKey{"MAC", "manual"};
    const ProductDescription* fromMacro = Product(scanner, macroKey);
    ASSERT_NE(fromMacro, nullptr);
    EXPECT_EQ(fromMacro->name, "From Macro");
    EXPECT_FALSE(fromMacro->queryServer);
    EXPECT_EQ(FinderPaths(scanner, macroKey), (std::vector<std::string>{"json:/m/one.json", "file:/m/two.exe"}));
    // The entry's own list replaces the macro's entirely.
    EXPECT_EQ(FinderPaths(scanner, (ProductKey{"OWN", "manual"})), (std::vector<std::string>{"file:/own.exe"}));
    // A value that does not read as a boolean counts as absent, so the macro's applies.
    EXPECT_FALSE(Product(scanner, (ProductKey{"FLAG", "manual"}))->queryServer);
    // The number 1 does read as a boolean, so here the entry's own true wins over the macro's
    // false, unlike "maybe" in the entry before it.
    EXPECT_TRUE(Product(scanner, (ProductKey{"FLAG2", "manual"}))->queryServer);
    EXPECT_TRUE(capture.Contains("2 scan rules to find (MAC,manual)")) << capture.All();
    EXPECT_TRUE(capture.Contains("1 scan rules to find (OWN,manual)"));
}

TEST_F(ScannerTest, UninstallersGetPathMacrosThenPlaceholders) {
    fs::create_directories(m_dir / "data/B");
    // Only the second of the two listed uninstallers exists on disk, which is what the index
    // checked below depends on.
    WriteFile(m_dir / "data/B/uninstall.exe", "x");
    Scanner scanner("windows");
    ASSERT_TRUE(Load(scanner, R"({"scanner": [
        {"sku": "ABC", "name": "Abc",
         "properties": {"dir": "<data>/B"},
         "uninstaller": {"windows": "<data>/A/uninstall.exe;;<data>/B/uninstall.exe;", "other": "/x"},
         "uninstaller_min_version": {"windows": "0.0"}},
        {"sku": "PROP", "name": "Prop", "properties": {"dir": "<data>/B"}, "uninstaller": "<dir>/u.exe;<sku>/<type>"}
    ]})"));
    const ProductDescription* abc = Product(scanner, kAbc);
    ASSERT_NE(abc, nullptr);
    // The string is split at semicolons and empty pieces are dropped, so the doubled and the
    // trailing separator add no paths. Of the two platform members, only "windows" is used.
    EXPECT_EQ(abc->uninstallerPaths,
              (std::vector<std::string>{Dir("data") + "/A/uninstall.exe", Dir("data") + "/B/uninstall.exe"}));
    EXPECT_EQ(abc->uninstallerMinVersion, "0.0");
    // The product is still "not_installed" at this point, yet a minimum of 0.0 lets the
    // uninstaller count. The index is zero-based and names the first path that exists, here the
    // second one.
    EXPECT_TRUE(abc->uninstallerPresent);
    EXPECT_EQ(abc->uninstallerIndex, 1);
    // A path macro brought in by a property is not expanded in an uninstaller string.
    EXPECT_EQ(Product(scanner, (ProductKey{"PROP", "soft"}))->uninstallerPaths,
              (std::vector<std::string>{"<data>/B/u.exe", "PROP/soft"}));
}

TEST_F(ScannerTest, RulePathsGetPlaceholdersThenPathMacros) {
    Scanner scanner("windows");
    LogCapture capture;
    // Raw string literals leave backslashes alone, so the doubled ones are JSON escapes and stand
    // for one backslash each in the loaded text.
    ASSERT_TRUE(Load(scanner, R"({
        "macros": {"twice": {"properties": {"exe": "a.exe", "exe": "b.exe"}}},
        "scanner": [
        {"sku": "FOO", "name": "Foo", "properties": {"exe": "foo.exe", "where": "<data>"},
         "rules_windows": [{"file": "<pf86>\\<name>\\<exe>"}, {}, {"json": "<where>/<sku>.<type>.json", "file": "x"}],
         "rules": [{"regkey": ["HKEY_LOCAL_MACHINE\\SOFTWARE\\<name>\\Dir", "bin\\<exe>"]},
                   {"regkey": ["HKEY_CURRENT_USER\\A\\B", "f.exe", "sub"]},
                   {"regkey": ["HKEY_CURRENT_USER\\A\\B"]},
                   {"zip": "/x.zip"}],
         "rules_linux": [{"file": "/never.exe"}]},
        {"macro": "twice", "sku": "TWICE", "name": "Twice", "rules": [{"file": "/<exe>/<name>"}]}
    ]})"));
    // A windows scanner takes rules_windows first, then rules, and ignores rules_linux. <where>
    // becomes <data> in the first step and the real directory in the second, which works only in
    // that order. The empty rule adds nothing, and of a rule with two members only the first
    // counts. Registry rules keep their placeholders, and the last part of the key path is split
    // off as the value name.
    EXPECT_EQ(FinderPaths(scanner, (ProductKey{"FOO", "soft"})),
              (std::vector<std::string>{"file:" + Dir("pf86") + "\\Foo\\foo.exe",
                                        "json:" + Dir("data") + "/FOO.soft.json",
                                        "regkey:HKEY_LOCAL_MACHINE\\SOFTWARE\\<name>|Dir|bin\\<exe>|",
                                        "regkey:HKEY_CURRENT_USER\\A|B|f.exe|sub"}));
    // The macro defines the property "exe" twice, so the placeholder has no single value and stays
    // as written, while <name> beside it is still replaced.
    EXPECT_EQ(FinderPaths(scanner, (ProductKey{"TWICE", "soft"})), (std::vector<std::string>{"file:/<exe>/Twice"}));
    // A registry rule needs at least two strings. The one with a single string is logged and
    // yields no finder, as does the unknown rule kind, and neither stops the rules around them.
    EXPECT_TRUE(capture.Contains("Missing a string in RegkeyVersionFinder definition in json 'regkey'"))
        << capture.All();
    EXPECT_TRUE(capture.Contains("Could not add Unknown Rule 'zip'"));
}

TEST_F(ScannerTest, EntryPropertiesArePutOverTheMacros) {
    Scanner scanner("windows");
    ASSERT_TRUE(Load(scanner, R"({
        "macros": {"m": {"properties": {"a": "macro-a", "b": "macro-b"}}},
        "scanner": [{"macro": "m", "sku": "P", "name": "P", "properties": {"b": "entry-b", "c": "entry-c"}}]})"));
    const ProductDescription* p = Product(scanner, (ProductKey{"P", "soft"}));
    ASSERT_NE(p, nullptr);
    std::vector<std::string> properties;
    for (const auto& [name, value] : p->properties) properties.push_back(name + "=" + value.data());
    // An entry's value takes the place of the macro's value of the same name, and names the macro
    // lacks are added at the end.
    EXPECT_EQ(properties, (std::vector<std::string>{"a=macro-a", "b=entry-b", "c=entry-c"}));
}

TEST_F(ScannerTest, ExpandPlaceholdersReplacesKnownNamesOnce) {
    ProductDescription record(ProductKey{"42", "firmware"}, "Box", "", "");
    record.properties.put("exe", "box.exe");
    // put keeps one value per name, while add appends another child of the same name. That is how
    // "dup" below gets two values and becomes ambiguous.
    record.properties.put("loop", "<name>");
    record.properties.add("dup", "1");
    record.properties.add("dup", "2");
    // The text is gone through once, so <loop> yields <name> and is not expanded again. A name
    // runs from a "<" to the next ">", which makes "<a<name>" one unknown name and leaves the
    // inner <name> alone. Whatever cannot be resolved stays in the text unchanged.
    const std::pair<const char*, const char*> cases[] = {
        {"<name>/<sku>/<product_id>/<type>", "Box/42/42/firmware"},
        {"<exe>", "box.exe"},
        {"<loop>", "<name>"},
        {"<dup>", "<dup>"},
        {"<unknown>/<name>", "<unknown>/Box"},
        {"<a<name>", "<a<name>"},
        {"tail <name", "tail <name"},
        {"<>", "<>"},
    };
    for (const auto& [text, expanded] : cases) EXPECT_EQ(ExpandPlaceholders(text, record), expanded) << text;
}

TEST_F(ScannerTest, DuplicateKeysShareOneFinderSetAndAreReportedOnce) {
    Scanner scanner("windows");
    LogCapture capture({"update_manager"});
    ASSERT_TRUE(Load(scanner, R"({"scanner": [
        {"sku": "ABC", "name": "First", "rules": [{"file": "/a.exe"}, {"file": "/b.exe"}]},
        {"sku": "ZZZ", "name": "Z"},
        {"sku": "ABC", "name": "Second", "rules": [{"json": "/c.json"}]},
        {"sku": "ZZZ", "name": "Z again"}
    ]})"));
    // Duplicates stay in the list as separate records, with those of one key next to each other in
    // file order, while their rules go into one shared set: two from the first ABC and one from
    // the second make three.
    EXPECT_EQ(scanner.Products().size(), 4u);
    EXPECT_EQ(scanner.Products()[0].name, "First");
    EXPECT_EQ(scanner.Products()[1].name, "Second");
    EXPECT_EQ(scanner.FinderSets().at(kAbc).Count(), 3u);
    EXPECT_TRUE(capture.Contains("3 scan rules to find (ABC,soft)")) << capture.All();
    // Both ABC and ZZZ occur twice, yet there is a single message, and it names ABC. The report is
    // made once per load, not once per key.
    EXPECT_EQ(capture.Matching("Duplicate product in scanner file! ").size(), 1u);
    EXPECT_TRUE(capture.Contains("Duplicate product in scanner file! sku: ABC type: soft"));
}

TEST_F(ScannerTest, LoadFailuresKeepOrClearTheContentAsTheyShould) {
    Scanner scanner("windows");
    ASSERT_TRUE(Load(scanner, R"({"scanner": [{"sku": "ABC", "name": "Abc"}]})"));
    LogCapture capture;

    // An empty path or a missing file fails before anything is read. The products of the earlier
    // load remain, but the scanner no longer counts as loaded.
    EXPECT_FALSE(scanner.Load(""));
    EXPECT_FALSE(scanner.IsLoaded());
    EXPECT_EQ(scanner.Products().size(), 1u);

    EXPECT_FALSE(scanner.Load(m_dir / "missing.json"));
    EXPECT_TRUE(capture.Contains("Could not find scanner definition file: " + Dir("missing.json")));
    EXPECT_EQ(scanner.Products().size(), 1u);

    // A missing "scanner" loads, with nothing in it.
    ASSERT_TRUE(Load(scanner, R"({"version": "1"})"));
    EXPECT_TRUE(capture.Contains("'scanner' node not found in scanner definition file: No such node (scanner)"));
    EXPECT_TRUE(scanner.Products().empty());
    EXPECT_TRUE(scanner.IsLoaded());

    // A bad "self" ends the reading there, and loading goes on.
    capture.Clear();
    // "self" is read before the products, so its missing identifier ends the reading before any
    // product is reached. The failure is logged under the same prefix as a missing "scanner" node,
    // though the reason after it differs.
    ASSERT_TRUE(Load(scanner, R"({"self": {"type": "x"}, "scanner": [{"sku": "ABC", "name": "Abc"}]})"));
    EXPECT_TRUE(capture.Contains("'scanner' node not found in scanner definition file: product requires"));
    EXPECT_TRUE(scanner.Products().empty());

    // A good definition is loaded again first, so that the empty list after the broken one shows
    // it was cleared. Unlike a missing file, a file that cannot be parsed discards the earlier
    // products.
    ASSERT_TRUE(Load(scanner, R"({"scanner": [{"sku": "ABC", "name": "Abc"}]})"));
    capture.Clear();
    EXPECT_FALSE(Load(scanner, R"({"scanner": [)"));
    EXPECT_TRUE(capture.Contains(" Caught exception while parsing json file " + Dir("scanner.json") + ": "))
        << capture.All();
    EXPECT_TRUE(scanner.Products().empty());
    EXPECT_FALSE(scanner.IsLoaded());
}

TEST_F(ScannerTest, AnUnknownMacroThrowsOutOfLoad) {
    Scanner scanner("windows");
    LogCapture capture;
    try {
        Load(scanner, R"({"scanner": [{"sku": "ABC", "name": "Abc"}, {"macro": "nope", "sku": "X", "name": "X"},
                                      {"sku": "LATER", "name": "Later"}]})");
        // Reaching this line means Load returned normally; FAIL records that and leaves the test.
        FAIL() << "no exception";
    } catch (const Velmora::CException& e) {
        const std::string what = e.what();
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(what.rfind("Scanner definition file: Unknown macro nope(", 0), 0u) << what;
        // The exception text carries the source path of the place that threw, so moving or
        // renaming that source file means changing this string too. The line number is left open.
        EXPECT_NE(what.find("updatemanager/src/scanner/Scanner.cpp::Line "), std::string::npos) << what;
    }
    EXPECT_TRUE(capture.Contains("Scanner definition file: Unknown macro nope"));
    EXPECT_FALSE(scanner.IsLoaded());
    // The entry before the unknown macro was already stored, and the one after it is never
    // reached.
    ASSERT_EQ(scanner.Products().size(), 1u);  // what was read so far stays
    EXPECT_EQ(scanner.Products()[0].key, kAbc);
}

TEST_F(ScannerTest, FindRunsTheFindersAndChoosesTheUninstaller) {
    fs::create_directories(m_dir / "pf86/Abc");
    WritePeImage(m_dir / "pf86/Abc/abc.exe", PeImageOptions{});
    WriteFile(m_dir / "pf86/Abc/uninstall.exe", "x");
    // The "x" is not a number, so the JSON finder can report this version but it cannot be parsed
    // for the comparison with the minimum.
    WriteFile(m_dir / "info.json", R"({"version": "2.x"})");
    Scanner scanner("windows");
    LogCapture capture({"update_manager"});
    ASSERT_TRUE(Load(scanner, R"({"scanner": [
        {"sku": "ABC", "name": "Abc", "uninstaller": "<pf86>/Abc/uninstall.exe", "uninstaller_min_version": "1.5",
         "rules": [{"file": "/nothing/here.exe"}, {"file": "<pf86>/<name>/abc.exe"}]},
        {"sku": "GONE", "name": "Gone", "rules": [{"file": "/nothing/here.exe"}]},
        {"sku": "BAD", "name": "Bad", "uninstaller": "/bin/sh", "uninstaller_min_version": "1.0",
         "rules": [{"json": ")" + Dir("info.json") + R"("}]}
    ]})"));
    // The uninstaller file exists already, so it is the version alone that holds it back until
    // Find has run.
    EXPECT_FALSE(Product(scanner, kAbc)->uninstallerPresent) << "not_installed is below the minimum";

    capture.Clear();
    const ProductDescription found = scanner.Find(kAbc);
    EXPECT_EQ(found.localVersion, "1.6.2.852");
    EXPECT_TRUE(found.uninstallerPresent);
    EXPECT_EQ(found.name, "Abc");
    EXPECT_EQ(Product(scanner, kAbc)->localVersion, "1.6.2.852");
    EXPECT_TRUE(capture.Contains("Searching for (ABC, soft)"));
    EXPECT_TRUE(capture.Contains("Searching for ABC, Found Abc/1.6.2.852")) << capture.All();

    EXPECT_EQ(scanner.Find(ProductKey{"GONE", "soft"}).localVersion, "not_installed");

    capture.Clear();
    // A key the definition does not list gives a fresh record with default values instead of an
    // error. Only the opening message is logged, without the second one that a listed product
    // gets.
    const ProductDescription unlisted = scanner.Find(ProductKey{"NOPE", "soft"});
    EXPECT_EQ(unlisted.key, (ProductKey{"NOPE", "soft"}));
    EXPECT_EQ(unlisted.localVersion, "not_installed");
    EXPECT_TRUE(unlisted.name.empty());
    EXPECT_TRUE(unlisted.queryServer);
    EXPECT_EQ(capture.Matching("Searching for ").size(), 1u);

    // A found version that ParseVersion rejects escapes Find (callers catch it).
    EXPECT_THROW(scanner.Find(ProductKey{"BAD", "soft"}), boost::bad_lexical_cast);
}

TEST_F(ScannerTest, AnEmptyScannerFindsNothing) {
    Scanner scanner("windows");
    EXPECT_FALSE(scanner.IsLoaded());
    // Asking for a product before any load is allowed and gives the same "not_installed" answer as
    // an unlisted key.
    EXPECT_FALSE(scanner.HasFinderSet(kAbc));
    EXPECT_EQ(scanner.Find(kAbc).localVersion, "not_installed");
}
