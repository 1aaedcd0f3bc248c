/*
 * Pins down the small value types the updater's decisions rest on. Version texts become one 64-bit
 * number so that plain integer comparison orders them field by field; the tests cover both lenient
 * input and input that throws. The state texts and the product key are checked against exact
 * strings and a fixed sort order.
 */
#include <gtest/gtest.h>

#include <boost/lexical_cast.hpp>

#include "release/ProductKey.h"
#include "release/ProductState.h"
#include "release/Version.h"

using namespace Velmora::UpdateManager;

namespace {
// Packs the fields with the first one highest, so V(2, 1, 0, 0) is 0x0002000100000000. Nothing is
// masked: a field above 65535 would spill into its neighbour.
constexpr std::uint64_t V(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    return a << 48 | b << 32 | c << 16 | d;
}
}  // namespace

TEST(ParseVersion, ReadsUpToFourSixteenBitFields) {
    // A text without a dot, such as "7" or "unknown", gives 0 instead of throwing, and a part of
    // -1 wraps to 65535.
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"2.1", V(2, 1, 0, 0)},
        {"0.0", 0},
        {"1.6.2.852", V(1, 6, 2, 852)},
        {"1.2.3.4.5", V(1, 2, 3, 4)},
        {"1.2.3.4.x", V(1, 2, 3, 4)},  // a fifth part is not read at all
        {"2.0", V(2, 0, 0, 0)},
        {"+1.-1", V(1, 65535, 0, 0)},
        {"7", 0},
        {"", 0},
        {"unknown", 0},
        {"not_installed", 0},
        {"65535.65535.65535.65535", ~std::uint64_t{0}},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(ParseVersion(text), value) << text;
}

TEST(ParseVersion, MalformedPartsThrowAConversionError) {
    for (const char* text : {"1.x", "1..2", "1.", "1.65536", "1. 2", "1.2a"}) {
        EXPECT_THROW(ParseVersion(text), boost::bad_lexical_cast) << text;
    }
}

TEST(ParseVersion, ComparesFieldsAsNumbers) {
    EXPECT_GT(ParseVersion("1.6.10"), ParseVersion("1.6.2"));
    EXPECT_GT(ParseVersion("1.10"), ParseVersion("1.9"));
    EXPECT_EQ(ParseVersion("2.0"), ParseVersion("2.0.0.0"));
}

TEST(ProductState, DisplayTexts) {
    EXPECT_STREQ(ProductStateToString(0), "unknown");
    EXPECT_STREQ(ProductStateToString(InstallerAvailable), "installer available");
    EXPECT_STREQ(ProductStateToString(UnsupportedOS), "latest update doesn't support this OS");
    EXPECT_STREQ(ProductStateToString(16), "error");
    EXPECT_STREQ(ProductStateToString(17), "<error state unknown>");
    EXPECT_STREQ(ProductStateToString(static_cast<std::int32_t>(static_cast<std::uint32_t>(-1))),
                 "<error state unknown>");
}

TEST(ProductKey, OrdersByIdThenTypeAndPrintsTypeSlashId) {
    const ProductKey soft{"ABC", "soft"};
    const ProductKey firmware{"ABC", "firmware"};
    EXPECT_NE(soft, firmware);
    EXPECT_LT(firmware, soft);
    // The id decides first: "AB" sorts before "ABC" although "soft" sorts after "firmware".
    EXPECT_LT((ProductKey{"AB", "soft"}), (ProductKey{"ABC", "firmware"}));
    EXPECT_EQ(soft.ToString(), "soft/ABC");
    EXPECT_STREQ(kSoftType, "soft");
}
