#pragma once
// The updater's command line: the arguments (program name excluded) read into the options and
// the relaunch arguments, and the usage text. Pure: no output but PrintUsage, any thread.

#include <string>
#include <vector>

namespace Velmora::Updater {

struct CommandLine {
    std::string sku;
    std::string server;
    std::vector<std::string> relaunchArgs;
    bool noWindow = false;  // --no-window: run in console mode even with a display
    bool valid = false;     // false: the SKU is missing or empty

    // Options are matched exactly; the value of an option is the next argument, whatever it is;
    // everything after "--" is a relaunch argument.
    static CommandLine Parse(const std::vector<std::string>& arguments);
    // The usage lines, on standard output.
    static void PrintUsage();
};

}  // namespace Velmora::Updater
