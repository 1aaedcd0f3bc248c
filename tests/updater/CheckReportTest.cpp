// The check mode's one line of JSON: members in their order with their JSON types, null where
// nothing is known, and texts escaped so the line is valid JSON whatever bytes a SKU holds
// (checked by Python's JSON parser as well), with the console's escapes for the controls that
// drive a terminal or reorder a line.

#include <gtest/gtest.h>

#include <string>

#include "CheckReport.h"
#include "support/TestEnvironment.h"
#include "support/UpdaterProcess.h"

namespace {

using Velmora::Updater::CheckReport;
using Velmora::TestSupport::Shell;
using Velmora::TestSupport::ShellQuote;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WriteFile;

}  // namespace

TEST(CheckReport, MembersComeInOrderWithTheirTypesAndNullWhereNothingIsKnown) {
    CheckReport report;
    report.sku = "ABC-123";
    report.channel = "beta";
    report.installed = "2.0";
    report.latest = "2.1.0.7";
    report.update = true;
    report.reason = "newer";
    report.size = 5000000000;
    report.signedRelease = true;
    EXPECT_EQ(report.Json(),
              "{\"sku\": \"ABC-123\", \"channel\": \"beta\", \"installed\": \"2.0\", \"latest\": \"2.1.0.7\", "
              "\"update\": true, \"reason\": \"newer\", \"size\": 5000000000, \"signed\": true}\n");

    CheckReport empty;
    empty.sku = "ABC-123";
    empty.channel = "latest";
    empty.reason = "not-offered";
    EXPECT_EQ(empty.Json(),
              "{\"sku\": \"ABC-123\", \"channel\": \"latest\", \"installed\": null, \"latest\": null, "
              "\"update\": false, \"reason\": \"not-offered\", \"size\": null, \"signed\": false}\n");
}

TEST(CheckReport, AnySkuMakesValidJson) {
    const struct {
        const char* what;
        std::string sku;
        std::string written;  // between the quotes
        std::string parsed;   // as Python reads it back, as UTF-8
    } cases[] = {
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", "a\"b\\c"},
        {"control characters", std::string("l\ni\tn\x1b") + '\0' + "e\x7f", "l\\u000ai\\u0009n\\u001b\\u0000e\\u007f",
         std::string("l\ni\tn\x1b") + '\0' + "e\x7f"},
        // The controls the console escapes, by the same rule: an 8-bit CSI and the direction
        // overrides never reach a terminal that shows the report.
        {"C1 control (CSI)", "a\xc2\x9b" "31mb", "a\\u009b31mb", "a\xc2\x9b" "31mb"},
        {"bidirectional controls", "\xe2\x80\xae" "exe.txt\xe2\x80\x8e\xe2\x81\xa6", "\\u202eexe.txt\\u200e\\u2066",
         "\xe2\x80\xae" "exe.txt\xe2\x80\x8e\xe2\x81\xa6"},
        {"UTF-8 kept", "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80",
         "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a lone byte", "a\xff" "b", "a\\ufffdb", "a\xef\xbf\xbd" "b"},
        {"an overlong slash", "\xc0\xaf", "\\ufffd\\ufffd", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"a surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"cut short", "\xe2\x82", "\\ufffd\\ufffd", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd",
         "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CheckReport report;
        report.sku = c.sku;
        report.channel = "latest";
        report.reason = "up-to-date";
        const std::string json = report.Json();
        EXPECT_EQ(json.substr(0, 9 + c.written.size() + 2), "{\"sku\": \"" + c.written + "\",") << json;
        WriteFile(dir / "report.json", json);
        int status = -1;
        const std::string sku = Shell("python3 -c 'import json, sys; sys.stdout.buffer.write("
                                      "json.load(open(sys.argv[1], encoding=\"utf-8\"))[\"sku\"].encode())' " +
                                          ShellQuote((dir / "report.json").string()) + " | od -An -tx1 -v",
                                      &status);
        ASSERT_EQ(status, 0) << json;
        std::string expected;
        for (const char ch : c.parsed) {
            static const char kHex[] = "0123456789abcdef";
            const auto byte = static_cast<unsigned char>(ch);
            expected += std::string(" ") + kHex[byte >> 4] + kHex[byte & 0xf];
        }
        std::string got;
        for (const char ch : sku) {
            if (ch != '\n') got += ch;
        }
        EXPECT_EQ(got, expected) << json;
    }
}
