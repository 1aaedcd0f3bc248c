// The command line read into options, the release policy and the relaunch arguments: a table
// of argument lists against what is read and which usage error, if any, they make.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace {

using Velmora::Updater::CommandLine;

// Feeds argument lists to CommandLine::Parse and compares the fields of the object it returns,
// mostly row by row from tables. Two outcomes stay apart: valid turns false when the SKU is
// missing, while a bad option value leaves valid alone and puts a message in invalidValue, so a
// caller has to look at both. The rules for versions and channel names are also checked directly
// through IsVersion and IsChannelName. The exit statuses and the default number of health seconds
// are pinned as plain numbers.
enum class Error { None, InstalledVersion, Channel };

// Rows are filled by position, so a field added in the middle shifts the values of every row that
// reaches it. The defaults from channel on are what Parse yields when the option is absent, which
// lets a row stop early; a row that expects relaunch arguments has to spell out all fields before
// them.
struct Case {
    const char* what;
    std::vector<std::string> arguments;
    bool valid;
    Error error;
    std::string channel = "latest";
    std::optional<std::string> installed = std::nullopt;
    bool allowDowngrade = false;
    bool check = false;
    std::vector<std::string> relaunch = {};
};

}  // namespace

TEST(CommandLine, OptionsAndTheReleasePolicyAreReadAsTheTableSays) {
    // The longest name accepted: the test below refuses the same letter 33 times.
    const std::string long32(32, 'a');
    // A value that breaks its rule is still stored: "--Check" ends up in policy.channel beside the
    // error, so the policy means nothing until invalidValue is known to be empty. An option left
    // without its value keeps the default instead.
    const Case cases[] = {
        {"SKU only: the policy's defaults", {"--product-sku", "A"}, true, Error::None},
        {"every policy option",
         {"--product-sku", "A", "--installed-version", "2.1.0.7", "--allow-downgrade", "--channel", "beta", "--check"},
         true, Error::None, "beta", std::string("2.1.0.7"), true, true},
        {"a later value replaces an earlier one",
         {"--channel", "beta", "--installed-version", "1.0", "--product-sku", "A", "--channel", "stable",
          "--installed-version", "2.0"},
         true, Error::None, "stable", std::string("2.0")},
        {"options after -- are relaunch arguments",
         {"--product-sku", "A", "--", "--check", "--channel", "X", "--allow-downgrade"}, true, Error::None, "latest",
         std::nullopt, false, false, {"--check", "--channel", "X", "--allow-downgrade"}},
        {"a value is the next argument, whatever it is", {"--product-sku", "A", "--channel", "--check"}, true,
         Error::None, "--check"},
        {"a value that breaks the rules", {"--product-sku", "A", "--channel", "--Check"}, true, Error::Channel,
         "--Check"},
        {"no SKU, policy options given", {"--check", "--channel", "beta"}, false, Error::None, "beta", std::nullopt,
         false, true},
        {"channel left without its name", {"--product-sku", "A", "--channel"}, true, Error::Channel},
        {"version left without its value", {"--product-sku", "A", "--installed-version"}, true,
         Error::InstalledVersion},
        {"the version's error is told first",
         {"--product-sku", "A", "--channel", "B", "--installed-version", "x"}, true, Error::InstalledVersion, "B",
         std::string("x")},
        {"channel name of 32 characters", {"--product-sku", "A", "--channel", long32}, true, Error::None, long32},
        {"channel name with every allowed sign", {"--product-sku", "A", "--channel", "1.x_y-z"}, true, Error::None,
         "1.x_y-z"},
        {"channel of dots only, not . or ..", {"--product-sku", "A", "--channel", "..."}, true, Error::None, "..."},
        {"versions at their bounds", {"--product-sku", "A", "--installed-version", "65535.0.0.65535"}, true,
         Error::None, "latest", std::string("65535.0.0.65535")},
        {"two parts", {"--product-sku", "A", "--installed-version", "0.0"}, true, Error::None, "latest",
         std::string("0.0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandLine line = CommandLine::Parse(c.arguments);
        EXPECT_EQ(line.valid, c.valid);
        // With both values bad, the version's message wins even where the channel came first on
        // the command line, so the order of the errors is fixed and not that of the arguments.
        switch (c.error) {
            case Error::None:
                EXPECT_EQ(line.invalidValue, "");
                break;
            case Error::InstalledVersion:
                // Searching backwards from position 0 can match only at the start, so this is a
                // starts-with test; the rest of the message may change freely.
                EXPECT_EQ(line.invalidValue.rfind("updater: --installed-version needs a version", 0), 0u)
                    << line.invalidValue;
                break;
            case Error::Channel:
                EXPECT_EQ(line.invalidValue.rfind("updater: --channel needs a name", 0), 0u) << line.invalidValue;
                break;
        }
        // The policy is compared on rows with an error too, which pins what a refused value leaves
        // behind.
        EXPECT_EQ(line.policy.channel, c.channel);
        EXPECT_EQ(line.policy.installedVersion, c.installed);
        EXPECT_EQ(line.policy.allowDowngrade, c.allowDowngrade);
        EXPECT_EQ(line.check, c.check);
        // The arguments after "--" come through unread and in order, without the "--" itself.
        EXPECT_EQ(line.relaunchArgs, c.relaunch);
    }
}

TEST(CommandLine, VersionsAndChannelNamesOutsideTheirRulesAreUsageErrors) {
    // Each value misses the rule in one way: "2" has too few parts, "1.2.3.4.5" too many, and
    // 65536 is one past the 65535 that the table above accepts. Signs, blanks and letters are
    // refused even where a lenient number parser would skip them or stop at them.
    const std::vector<std::string> versions = {"", "2", "2.", ".2", "2..1", "1.2.3.4.5", "65536.0", "2.-1", "+2.1",
                                               "2.1 ", " 2.1", "v2.1", "2.1a", "123456.1", "1,2"};
    for (const std::string& version : versions) {
        SCOPED_TRACE("version '" + version + "'");
        EXPECT_FALSE(CommandLine::IsVersion(version));
        // The same value goes through Parse as well, so the test fails if the option stops
        // applying the rule. Any text will do here, as the version is the only thing wrong with
        // the line.
        EXPECT_NE(CommandLine::Parse({"--product-sku", "A", "--installed-version", version}).invalidValue, "");
    }
    // Dots are allowed, and "..." passes above, but "." and ".." are refused because they mean
    // folders in a path. "%2e" is a dot in URL encoding, and the accented letter is two bytes
    // outside ASCII.
    const std::vector<std::string> channels = {"",    "Beta", ".", "..", "a/b", "a b", "b\xc3\xa9ta", "beta\n",
                                               "%2e", std::string(33, 'a')};
    for (const std::string& channel : channels) {
        SCOPED_TRACE("channel '" + channel + "'");
        EXPECT_FALSE(CommandLine::IsChannelName(channel));
        EXPECT_NE(CommandLine::Parse({"--product-sku", "A", "--channel", channel}).invalidValue, "");
    }
    EXPECT_EQ(CommandLine::kInvalidValueStatus, 1);
}

TEST(CommandLine, HealthSecondsAreAWholeNumberFromZeroToAnHour) {
    // The length is limited as well as the value: "0030" reads as 30, but "00030" is refused
    // although it is the same number. In rows with an error, seconds is the default, so "30s" or
    // "1.5" never leaves a partly read number behind.
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        int seconds;
        bool error;
    } cases[] = {
        {"not given: the default", {"--product-sku", "A"}, CommandLine::kDefaultHealthSeconds, false},
        {"0: the relaunch of old", {"--product-sku", "A", "--health-seconds", "0"}, 0, false},
        {"a few seconds", {"--health-seconds", "2", "--product-sku", "A"}, 2, false},
        {"an hour", {"--product-sku", "A", "--health-seconds", "3600"}, 3600, false},
        {"leading zeros", {"--product-sku", "A", "--health-seconds", "0030"}, 30, false},
        {"a later value replaces an earlier one", {"--product-sku", "A", "--health-seconds", "5", "--health-seconds",
                                                   "7"}, 7, false},
        {"after -- it is the product's", {"--product-sku", "A", "--", "--health-seconds", "x"},
         CommandLine::kDefaultHealthSeconds, false},
        {"past an hour", {"--product-sku", "A", "--health-seconds", "3601"}, CommandLine::kDefaultHealthSeconds, true},
        {"negative", {"--product-sku", "A", "--health-seconds", "-1"}, CommandLine::kDefaultHealthSeconds, true},
        {"a fraction", {"--product-sku", "A", "--health-seconds", "1.5"}, CommandLine::kDefaultHealthSeconds, true},
        {"a unit", {"--product-sku", "A", "--health-seconds", "30s"}, CommandLine::kDefaultHealthSeconds, true},
        {"empty", {"--product-sku", "A", "--health-seconds", ""}, CommandLine::kDefaultHealthSeconds, true},
        {"too many digits", {"--product-sku", "A", "--health-seconds", "00030"}, CommandLine::kDefaultHealthSeconds,
         true},
        {"left without its value", {"--product-sku", "A", "--health-seconds"}, CommandLine::kDefaultHealthSeconds,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const CommandLine line = CommandLine::Parse(c.arguments);
        // Every row names a SKU, so valid holds even where the seconds are refused.
        EXPECT_TRUE(line.valid);
        EXPECT_EQ(line.healthSeconds, c.seconds);
        if (c.error) {
            // Compared as a whole, unlike the messages above: the bounds told to the user have to
            // change together with the rule.
            EXPECT_EQ(line.invalidValue, "updater: --health-seconds needs a whole number of seconds from 0 to 3600, "
                                         "such as 30.");
        } else {
            EXPECT_EQ(line.invalidValue, "");
        }
    }
    // The rows use the constant itself and would follow a change to it; only this line holds the
    // number.
    EXPECT_EQ(CommandLine::kDefaultHealthSeconds, 30);
}

TEST(CommandLine, HelpVersionAndUnknownOptionsAreReadBeforeTheRelaunchArguments) {
    // The value of an option is consumed before it can be taken for an option: in "--product-sku
    // -x" the "-x" is the SKU, so unknown stays empty. Of several unknown options the first is
    // kept.
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        bool help;
        bool version;
        std::optional<std::string> unknown;
    } cases[] = {
        {"-h", {"-h"}, true, false, std::nullopt},
        {"--help beside a full command line", {"--product-sku", "A", "--help", "--", "x"}, true, false, std::nullopt},
        {"--version", {"--version", "--product-sku", "A"}, false, true, std::nullopt},
        {"the first unknown option is named", {"--product-sku", "A", "-x", "--Check"}, false, false, "-x"},
        {"an option's value is never an unknown option", {"--product-sku", "-x"}, false, false, std::nullopt},
        {"after -- nothing is an option", {"--product-sku", "A", "--", "--help", "-x"}, false, false, std::nullopt},
        {"a lone '-' and stray words are ignored", {"-", "stray", "--product-sku", "A"}, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // valid is left out of the comparison, since the "-h" row has no SKU.
        const CommandLine line = CommandLine::Parse(c.arguments);
        EXPECT_EQ(line.help, c.help);
        EXPECT_EQ(line.version, c.version);
        EXPECT_EQ(line.unknownOption, c.unknown);
    }
    // Differs from the status 1 for an invalid value, so the two kinds of error can be told apart
    // by exit status.
    EXPECT_EQ(CommandLine::kUsageErrorStatus, 2);
}
