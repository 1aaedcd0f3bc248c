#pragma once
// The updater's command line: the arguments (program name excluded) read into the options and
// the relaunch arguments, and the usage text. Pure: no output but PrintUsage, any thread.

#include <string>
#include <vector>

#include "ReleasePolicy.h"

namespace Velmora::Updater {

struct CommandLine {
    std::string sku;
    std::string server;
    std::vector<std::string> relaunchArgs;
    bool noWindow = false;  // --no-window: run in console mode even with a display
    ReleasePolicy policy;   // --channel, --installed-version, --allow-downgrade
    bool check = false;     // --check: ask, decide, print the answer as JSON; change nothing
    bool valid = false;     // false: the SKU is missing or empty
    // What is wrong with an option's value (a text for standard error; the process then ends
    // with kUsageErrorStatus), or empty.
    std::string usageError;

    static constexpr int kUsageErrorStatus = 2;

    // Options are matched exactly; the value of an option is the next argument, whatever it is;
    // everything after "--" is a relaunch argument. A later value replaces an earlier one.
    static CommandLine Parse(const std::vector<std::string>& arguments);
    // The usage lines, on standard output.
    static void PrintUsage();

    // A version as --installed-version takes it: two to four numbers of 0-65535 between dots.
    static bool IsVersion(const std::string& text);
    // A channel name: 1-32 of a-z, 0-9, '.', '_', '-', and neither "." nor "..".
    static bool IsChannelName(const std::string& text);
};

}  // namespace Velmora::Updater
