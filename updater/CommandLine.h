#pragma once
// The updater's command line: the arguments (program name excluded) read into the options and
// the relaunch arguments, and the texts about it (usage, version, usage errors) in the user's
// language. Pure but for the Print operations, which write to standard output or error; any
// thread once the translations are open.

#include <optional>
#include <string>
#include <vector>

namespace Velmora::Updater {

struct CommandLine {
    // A usage error: an unknown option before "--".
    static constexpr int kUsageErrorStatus = 2;

    std::string sku;
    std::string server;
    std::vector<std::string> relaunchArgs;
    bool noWindow = false;  // --no-window: run in console mode even with a display
    bool help = false;      // --help or -h: the usage on standard output, status 0
    bool version = false;   // --version: "updater <version>" on standard output, status 0
    // The first argument before "--" that looks like an option ("-x", "--name") but is none.
    // Other arguments there that are no option's value are ignored.
    std::optional<std::string> unknownOption;
    bool valid = false;     // false: the SKU is missing or empty

    // Options are matched exactly; the value of an option is the next argument, whatever it is;
    // everything after "--" is a relaunch argument.
    static CommandLine Parse(const std::vector<std::string>& arguments);
    // The usage lines, on standard output.
    static void PrintUsage();
    // "updater <version>", on standard output.
    static void PrintVersion();
    // The unknown option and where to find help, on standard error.
    void PrintUsageError() const;
};

}  // namespace Velmora::Updater
