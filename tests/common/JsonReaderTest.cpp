// The nesting-limited JSON reader, and the readers built on it refusing the deeply nested texts
// that once overflowed the stack (fixtures/deep_nesting_*.json, found while fuzzing): a resources
// answer from a real server, a scanner definition file and a confirm file.

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <string>

#include "common/JsonReader.h"
#include "download/DownloadRecord.h"
#include "install/Installer.h"
#include "net/HttpConnection.h"
#include "scanner/Scanner.h"
#include "support/OwnDownload.h"
#include "support/TestEnvironment.h"
#include "support/TestServer.h"

using boost::property_tree::ptree;
using boost::property_tree::json_parser::json_parser_error;
using Velmora::TestSupport::LogCapture;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::TestServer;
using Velmora::TestSupport::WriteFile;
using namespace Velmora::UpdateManager;

namespace {

std::string Nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string Fixture(const std::string& name) {
    return ReadFile(boost::filesystem::path(READER_FIXTURES) / name);
}

// The message read_json itself gives for `text`, or "" when it parses.
std::string LibraryError(const std::string& text) {
    std::istringstream in(text);
    ptree tree;
    try {
        boost::property_tree::read_json(in, tree);
    } catch (const json_parser_error& e) {
        return e.what();
    }
    return std::string();
}

}  // namespace

TEST(JsonReaderTest, NestingDepthCountsBracketsOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t depth;
    };
    const Case cases[] = {
        {"", 0},
        {"42", 0},
        {"[]", 1},
        {R"({"a": [{"b": {}}, []]})", 4},
        {R"("[[[{{{")", 0},
        {R"(["a\"[[[", "\\", [1]])", 2},  // escaped quote and escaped backslash
        {"]]]}}[", 1},                  // stray closers never go below zero
        {"[[[", 3},                     // unterminated text still counts
        {Nested(kMaxJsonNesting), kMaxJsonNesting},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(JsonNestingDepth(c.text), c.depth) << c.text.substr(0, 40);
    }
    EXPECT_EQ(JsonNestingDepth(Nested(100), 10), 11u) << "counting stops past the limit";
}

TEST(JsonReaderTest, ReadsLikeTheLibraryUpToTheLimit) {
    const std::string ok = R"({"size": "12", "list": [1, "two", {"x": null}]})";
    ptree tree;
    std::istringstream in(ok);
    ReadJson(in, tree);
    EXPECT_EQ(tree.get<std::string>("size"), "12");
    EXPECT_EQ(tree.get_child("list").size(), 3u);

    ptree deepest;
    std::istringstream limit(Nested(kMaxJsonNesting));
    EXPECT_NO_THROW(ReadJson(limit, deepest));

    // Broken texts fail exactly as with the library reader.
    for (const std::string broken : {"{", "{\"a\": }", "[1,]", "{} trailing", ""}) {
        std::istringstream bad(broken);
        ptree ignored;
        try {
            ReadJson(bad, ignored);
            ADD_FAILURE() << "accepted: " << broken;
        } catch (const json_parser_error& e) {
            EXPECT_EQ(std::string(e.what()), LibraryError(broken));
        }
    }
}

TEST(JsonReaderTest, DeeperTextsAreRefusedWithTheReadersErrorType) {
    for (const std::string& text : {Nested(kMaxJsonNesting + 1), Fixture("deep_nesting_answer.json")}) {
        std::istringstream in(text);
        ptree tree;
        try {
            ReadJson(in, tree);
            ADD_FAILURE() << "accepted a text nested too deep";
        } catch (const json_parser_error& e) {
            EXPECT_NE(std::string(e.what()).find("nesting too deep"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(tree.empty());
    }
}

TEST(JsonReaderTest, FileErrorsNameThePath) {
    TempDir dir;
    ptree tree;
    const std::string missing = (dir / "missing.json").string();
    try {
        ReadJsonFile(missing, tree);
        ADD_FAILURE();
    } catch (const json_parser_error& e) {
        EXPECT_EQ(std::string(e.what()), missing + ": cannot open file");
    }

    const auto broken = dir / "broken.json";
    WriteFile(broken, "{\n  \"a\": 1,\n}\n");
    std::string expected;
    try {
        boost::property_tree::read_json(broken.string(), tree);
    } catch (const json_parser_error& e) {
        expected = e.what();
    }
    ASSERT_FALSE(expected.empty());
    try {
        ReadJsonFile(broken.string(), tree);
        ADD_FAILURE();
    } catch (const json_parser_error& e) {
        EXPECT_EQ(std::string(e.what()), expected);
    }

    const auto deep = dir / "deep.json";
    WriteFile(deep, Fixture("deep_nesting_scanner.json"));
    try {
        ReadJsonFile(deep.string(), tree);
        ADD_FAILURE();
    } catch (const json_parser_error& e) {
        EXPECT_EQ(std::string(e.what()), deep.string() + ": nesting too deep");
    }
}

TEST(JsonReaderTest, DeeplyNestedResourcesAnswerIsAnInvalidAnswer) {
    TestServer server;
    TestServer::Response answer = TestServer::Response::WithStatus(200, Fixture("deep_nesting_answer.json"));
    answer.headers = {{"Content-Type", "application/json"}};
    server.SetResponse("/api/resources/soft/ABC-123/windows/latest", answer);

    HttpConnection connection;
    LogCapture capture;
    ptree tree;
    EXPECT_FALSE(connection.GetResources(server.Url("/api/resources/soft/ABC-123/windows/latest"), tree, {}));
    EXPECT_EQ(connection.GetEndCode(), HttpEndCode::BodyComplete);
    EXPECT_TRUE(capture.Contains("Invalid json format Response: <unspecified file>: nesting too deep")) << capture.All();
    EXPECT_TRUE(tree.empty());
}

TEST(JsonReaderTest, DeeplyNestedScannerDefinitionDoesNotLoad) {
    TempDir dir;
    const auto file = dir / "scanner.json";
    WriteFile(file, Fixture("deep_nesting_scanner.json"));
    Scanner scanner("windows");
    LogCapture capture;
    EXPECT_FALSE(scanner.Load(file));
    EXPECT_FALSE(scanner.IsLoaded());
    EXPECT_TRUE(capture.Contains(" Caught exception while parsing json file " + file.string() + ": " + file.string() +
                                 ": nesting too deep"))
        << capture.All();
}

TEST(JsonReaderTest, DeeplyNestedDownloadRecordNamesNothing) {
    // A damaged record makes no file the updater's.
    TempDir dir;
    WriteFile(dir / "record.json", Fixture("deep_nesting_confirm.json"));
    EXPECT_FALSE(DownloadRecord::Load((dir / "record.json").string()));
}

TEST(JsonReaderTest, DeeplyNestedConfirmFileIsAnUnreadableOne) {
    TempDir dir;
    Installer installer;
    installer.key = {"ABC-123", "soft"};
    installer.installerPath = dir / "Setup.exe";
    installer.downloadRecord = (dir / "record.json").string();
    Velmora::TestSupport::WriteOwnFile(installer.Target(), installer.installerPath, std::string(1234, 'M'));
    WriteFile(installer.ConfirmPath(), Fixture("deep_nesting_confirm.json"));

    EXPECT_EQ(GetInstallerExtension(installer.installerPath), ".exe");
    LogCapture capture;
    installer.UpdateStatus("1.0", "2.0");
    // No confirm file vouches for the installer: it is downloaded again.
    EXPECT_EQ(installer.state.load(), ProductState::DownloadPaused);
    EXPECT_EQ(installer.bytesOnDisk, 0);
    EXPECT_FALSE(boost::filesystem::exists(installer.ConfirmPath()));
    EXPECT_TRUE(capture.Contains("Error reading confirm file " + installer.ConfirmPath().string() +
                                 " (<unspecified file>: nesting too deep)"))
        << capture.All();
}
