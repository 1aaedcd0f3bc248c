// The header readers of the HTTP client on their own: Content-Disposition file names and
// extensions, Content-Range totals (the client's own tests cover how it acts on them).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "net/HttpHeaderParsing.h"

using namespace Velmora::UpdateManager;

TEST(HttpHeaderParsingTest, DispositionFileNameAndExtension) {
    struct Case {
        const char* value;
        const char* name;
        const char* extension;
    };
    const Case cases[] = {
        {"attachment; filename=Setup.zip", "Setup.zip", ".zip"},
        {"attachment;filename=\"Setup.v2.msi\"", "Setup.v2.msi", ".msi"},
        {"filename=\"\"\"a.exe\"\"", "a.exe", ".exe"},
        {"attachment; filename=\"My Setup.exe\"", "My", ""},  // split at blanks, as ever
        {"attachment; name=x.zip; filename=README", "README", ""},
        {"attachment; filename=first.zip; filename=second.msi", "first.zip", ".zip"},
        {"attachment; FILENAME=upper.zip", "", ""},
        {"attachment; filename*=UTF-8''x.zip", "", ""},
        {"attachment; filename=", "", ""},
        {"attachment; filename=.", ".", "."},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(FileNameFromDisposition(c.value), c.name);
        EXPECT_EQ(ExtensionFromDisposition(c.value), c.extension);
    }
}

TEST(HttpHeaderParsingTest, ContentRangeTotal) {
    struct Case {
        const char* value;
        RangeTotal result;
        std::uint64_t total;  // when Read
    };
    const Case cases[] = {
        {"bytes */1500", RangeTotal::Read, 1500},
        {"bytes 0-99/ \t2000", RangeTotal::Read, 2000},
        {"bytes 0-99/2000 trailing", RangeTotal::Read, 2000},
        {"a/b/42", RangeTotal::Read, 42},
        {"bytes */18446744073709551615", RangeTotal::Read, 18446744073709551615ull},
        {"bytes */18446744073709551616", RangeTotal::Malformed, 0},
        {"bytes 0-1/  99999999999999999999999", RangeTotal::Malformed, 0},
        {"bytes */*", RangeTotal::Malformed, 0},
        {"bytes */", RangeTotal::Malformed, 0},
        {"bytes */-5", RangeTotal::Malformed, 0},
        {"bytes 0-99", RangeTotal::NoSlash, 0},
        {"", RangeTotal::NoSlash, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        std::uint64_t total = 7;
        EXPECT_EQ(ReadContentRangeTotal(c.value, total), c.result);
        EXPECT_EQ(total, c.result == RangeTotal::Read ? c.total : 7u) << "written only when read";
    }
}
