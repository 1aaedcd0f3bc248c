// The platform's language services: texts converted exactly into a locale's character set (or
// not at all), and the installed face chosen for a text by the font configuration.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <optional>
#include <string>

#include "platform/MessageCatalog.h"
#include "platform/SystemFonts.h"

namespace {

using Velmora::Platform::ConvertFromUtf8;
using Velmora::Platform::FindSansSerifFace;

TEST(MessageCatalog, ConvertsExactlyOrNotAtAll) {
    // Each character takes two bytes in UTF-8 and one in Latin-1, so 2000 bytes go in and 1000
    // must come out. That is several fills of the buffer, and a lost or repeated piece at a
    // boundary would change the result.
    const std::string longGerman = [] {
        std::string text;
        for (int i = 0; i < 1000; ++i) text += u8"\u00e4";  // past the converter's 256-byte buffer
        return text;
    }();
    struct Case {
        const char* what;
        std::string text;
        const char* charset;
        std::optional<std::string> expected;
    };
    // An empty string and nullopt are different answers: the empty text converts successfully to
    // nothing, while a failure has no value. Some byte strings are split, as in "\xdf" "e",
    // because a hex escape takes in every hex digit that follows and would swallow the e.
    const Case cases[] = {
        {"German in Latin-1", u8"Installation l\u00e4uft, Gr\u00fc\u00dfe", "ISO-8859-1",
         std::string("Installation l\xe4uft, Gr\xfc\xdf" "e")},
        {"a long text", longGerman, "ISO-8859-1", std::string(1000, '\xe4')},
        {"Japanese in Latin-1", u8"\u7d42\u4e86", "ISO-8859-1", std::nullopt},
        {"one character missing is enough", u8"Ende \u2026", "ISO-8859-1", std::nullopt},
        {"German in ASCII (the C locale)", u8"l\u00e4uft", "ANSI_X3.4-1968", std::nullopt},
        {"ASCII in ASCII", "Update failed.", "ANSI_X3.4-1968", std::string("Update failed.")},
        {"Japanese in EUC-JP", u8"\u7d42\u4e86", "EUC-JP", std::string("\xbd\xaa\xce\xbb")},
        {"Russian in KOI8-R", u8"\u0412\u044b\u0445\u043e\u0434", "KOI8-R", std::string("\xf7\xd9\xc8\xcf\xc4")},
        {"text that is not UTF-8", "l\xe4uft", "ISO-8859-1", std::nullopt},
        {"text cut inside a character", "l\xc3", "ISO-8859-1", std::nullopt},
        {"an unknown character set", "abc", "NO-SUCH-CHARSET", std::nullopt},
        {"the empty text", "", "ISO-8859-1", std::string()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConvertFromUtf8(c.text, c.charset), c.expected) << c.what;
    }
}

TEST(SystemFonts, ChoosesAnInstalledFaceThatHasEveryCharacter) {
    struct Case {
        const char* what;
        std::string text;
        const char* language;
        bool found;
    };
    // In the case with U+10FFFD the letter A is easy to find, yet one character without a glyph is
    // enough for no face at all.
    const Case cases[] = {
        {"German", u8"Gr\u00fc\u00dfe", "de", true},
        {"Japanese", u8"\u7d42\u4e86 \u30a4\u30f3\u30b9\u30c8\u30fc\u30eb", "ja", true},
        {"Chinese, by its locale name", u8"\u5b89\u88c5\u5931\u8d25", "zh_CN.UTF-8", true},
        {"no language", u8"\u7d42\u4e86", "", true},
        {"a character no font has", u8"A\U0010FFFD", "de", false},
        {"text that is not UTF-8", "Gr\xfc\xdf" "e", "de", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto face = FindSansSerifFace(c.text, c.language);
        // An assertion rather than an expectation: a mismatch ends the whole test, so the cases
        // after it are not run.
        ASSERT_EQ(face.has_value(), c.found);
        if (!face) continue;
        EXPECT_TRUE(boost::filesystem::is_regular_file(face->file)) << face->file;
        EXPECT_GE(face->index, 0);
        EXPECT_FALSE(face->family.empty());
    }
    // The configuration's preference for the language among the faces that qualify.
    const auto japanese = FindSansSerifFace(u8"\u7d42\u4e86", "ja");
    const auto chinese = FindSansSerifFace(u8"\u9000\u51fa", "zh_CN");
    // Both values are dereferenced below, so the test stops here if either is absent. The names
    // expected next require the Noto Sans CJK collection to be installed and preferred by the font
    // configuration.
    ASSERT_TRUE(japanese && chinese);
    EXPECT_EQ(japanese->family, "Noto Sans CJK JP");
    EXPECT_EQ(chinese->family, "Noto Sans CJK SC");
    // The file alone does not tell the Japanese face from the Chinese one, so a caller has to pass
    // the index on together with the path.
    EXPECT_EQ(japanese->file, chinese->file) << "two faces of one collection";
    EXPECT_NE(japanese->index, chinese->index);
}

}  // namespace
