#pragma once
// The updater's command line: the arguments (program name excluded) read into the options and
// the relaunch arguments, and the texts about it (usage, version, usage errors) in the user's
// language. Pure but for the Print operations, which write to standard output or error; any
// thread once the translations are open.

#include <optional>
#include <string>
#include <vector>

#include "ReleasePolicy.h"

namespace Velmora::Updater {

struct CommandLine {
    // An unknown option before "--".
    static constexpr int kUsageErrorStatus = 2;
    // An option's value the updater cannot take (a version, a channel name): like a missing SKU,
    // the command line asks for something the updater cannot do.
    static constexpr int kInvalidValueStatus = 1;
    static constexpr int kDefaultHealthSeconds = 30;
    static constexpr int kMaxHealthSeconds = 3600;

    std::string sku;
    std::string server;
    std::vector<std::string> relaunchArgs;
    bool noWindow = false;  // --no-window: run in console mode even with a display
    ReleasePolicy policy;   // --channel, --installed-version, --allow-downgrade
    bool check = false;     // --check: ask, decide, print the answer as JSON; change nothing
    // --health-seconds: how long a freshly installed release is watched after its start (0: the
    // product takes the updater's place at once, as before).
    int healthSeconds = kDefaultHealthSeconds;
    bool help = false;      // --help or -h: the usage on standard output, status 0
    bool version = false;   // --version: "updater <version>" on standard output, status 0
    // The first argument before "--" that looks like an option ("-x", "--name") but is none.
    // Other arguments there that are no option's value are ignored.
    std::optional<std::string> unknownOption;
    bool valid = false;     // false: the SKU is missing or empty
    // What is wrong with an option's value (a line for standard error, in the user's language;
    // the process then ends with kInvalidValueStatus), or empty.
    std::string invalidValue;

    // Options are matched exactly; the value of an option is the next argument, whatever it is;
    // everything after "--" is a relaunch argument. A later value replaces an earlier one.
    static CommandLine Parse(const std::vector<std::string>& arguments);
    // The usage lines, on standard output.
    static void PrintUsage();
    // "updater <version>", on standard output.
    static void PrintVersion();
    // That the SKU is missing, on standard error (before the usage, which says what it is).
    static void PrintMissingSku();
    // The unknown option and where to find help, on standard error.
    void PrintUsageError() const;

    // A version as --installed-version takes it: two to four numbers of 0-65535 between dots (the
    // one rule for versions, as a release's is read).
    static bool IsVersion(const std::string& text);
    // A channel name: 1-32 of a-z, 0-9, '.', '_', '-', and neither "." nor "..".
    static bool IsChannelName(const std::string& text);
    // A number of seconds as --health-seconds takes it: a whole decimal number from 0 to
    // kMaxHealthSeconds; nothing otherwise.
    static std::optional<int> ParseHealthSeconds(const std::string& text);
};

}  // namespace Velmora::Updater
