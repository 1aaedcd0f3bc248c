// The one escaping of outside text for terminals and logs: which characters pass raw, how the
// others are written, and the file-name form that replaces them.

#include <gtest/gtest.h>

#include <string>

#include "common/TerminalText.h"

using Velmora::EscapeControls;
using Velmora::ReplaceControls;

TEST(TerminalText, ControlsBidiAndStrayBytesNeverPassRaw) {
    struct Case {
        const char* name;
        std::string text;
        std::string escaped;
        std::string replaced;
    };
    const Case cases[] = {
        {"plain ASCII and UTF-8 stay", "Setup \xc3\xa9t\xc3\xa9 \xe2\x82\xac.exe", "Setup \xc3\xa9t\xc3\xa9 \xe2\x82\xac.exe",
         "Setup \xc3\xa9t\xc3\xa9 \xe2\x82\xac.exe"},
        {"C0 and DEL", "a\nb\rc\td\x1b[2Je\x07\x7f", "a\\nb\\rc\\td\\x1b[2Je\\x07\\x7f", "a_b_c_d_[2Je__"},
        {"NUL", std::string("nul\0x", 5), "nul\\x00x", "nul_x"},
        {"8-bit CSI as UTF-8 (U+009B)", "x\xc2\x9b" "31mred", "x\\u009b31mred", "x_31mred"},
        {"C1 range ends", "\xc2\x80|\xc2\x9f|\xc2\xa0", "\\u0080|\\u009f|\xc2\xa0", "_|_|\xc2\xa0"},
        {"right-to-left override", "Setup\xe2\x80\xaehs.exe", "Setup\\u202ehs.exe", "Setup_hs.exe"},
        {"every bidirectional control",
         "\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa7"
         "\xe2\x81\xa8\xe2\x81\xa9",
         "\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d\\u202e\\u2066\\u2067\\u2068\\u2069", "___________"},
        {"neighbours of the bidi controls stay", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5",
         "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5"},
        // A lone 0x9B is CSI for a terminal in an 8-bit mode.
        {"lone 8-bit CSI byte", "a\x9b" "2Jb", "a\\x9b2Jb", "a_2Jb"},
        {"cut sequence at the end", "ab\xe2\x80", "ab\\xe2\\x80", "ab__"},
        {"overlong and surrogate forms", "\xc0\x9b|\xe0\x80\x9b|\xed\xa0\x80", "\\xc0\\x9b|\\xe0\\x80\\x9b|\\xed\\xa0\\x80",
         "__|___|___"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "____"},
        {"four-byte UTF-8 stays", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EscapeControls(c.text), c.escaped) << c.name;
        EXPECT_EQ(ReplaceControls(c.text, '_'), c.replaced) << c.name;
    }
}
