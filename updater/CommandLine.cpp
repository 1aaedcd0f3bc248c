#include "CommandLine.h"

#include <algorithm>
#include <iostream>

#include "Translation.h"

namespace Velmora::Updater {

namespace {

// One line of the usage's option list: the option as typed (never translated) and what it does.
struct OptionHelp {
    const char* option;
    const char* description;
};

const OptionHelp kOptions[] = {
    // TRANSLATORS: the descriptions of the options in the usage, printed after the options.
    {"--product-sku SKU", Translatable("the product to update (required)")},
    // TRANSLATORS: %s is the built-in server.
    {"--server HOST", Translatable("the resources server (default: %s)")},
    {"--no-window", Translatable("no window: messages and progress on standard error (also without a display)")},
    {"-h, --help", Translatable("print this help and exit")},
    {"--version", Translatable("print the version and exit")},
    {"-- RELAUNCH_ARG ...", Translatable("the program to start after the update, and its arguments")},
};

// The argument as it may be shown on a terminal: control characters written as escapes, so an
// argument cannot move the cursor or forge a line of its own.
std::string Printable(const std::string& argument) {
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (const char c : argument) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            text += c;
        } else {
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0x0f];
        }
    }
    return text;
}

}  // namespace

CommandLine CommandLine::Parse(const std::vector<std::string>& arguments) {
    CommandLine result;
    bool skuPending = false;
    bool serverPending = false;
    bool relaunchMode = false;
    for (const std::string& argument : arguments) {
        if (relaunchMode) {
            result.relaunchArgs.push_back(argument);
        } else if (skuPending) {
            result.sku = argument;
            skuPending = false;
        } else if (serverPending) {
            result.server = argument;
            serverPending = false;
        } else if (argument == "--product-sku") {
            skuPending = true;
        } else if (argument == "--server") {
            serverPending = true;
        } else if (argument == "--no-window") {
            result.noWindow = true;
        } else if (argument == "--help" || argument == "-h") {
            result.help = true;
        } else if (argument == "--version") {
            result.version = true;
        } else if (argument == "--") {
            relaunchMode = true;
        } else if (argument.size() > 1 && argument[0] == '-' && !result.unknownOption) {
            // Reported rather than ignored: a mistyped option would otherwise change the run
            // silently (the default server, a window where none was wanted).
            result.unknownOption = argument;
        }
        // Anything else before "--" is ignored.
    }
    result.valid = !skuPending && !result.sku.empty();
    return result;
}

void CommandLine::PrintUsage() {
    // TRANSLATORS: the command, its options and their placeholders (SKU, RELAUNCH_ARG) are typed
    // as they are: keep them.
    std::cout << Translation::ForConsole("Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]")
              << "\n"
              << Translation::ForConsole(
                     "Example: updater --product-sku myproduct -- \"/opt/Velmora/My Product/myproduct\" myarg1 myarg2")
              << "\n"
              << Translation::ForConsole("Options:") << "\n";
    std::size_t width = 0;
    for (const OptionHelp& option : kOptions) width = std::max(width, std::string(option.option).size());
    for (const OptionHelp& option : kOptions) {
        const std::string name = option.option;
        // Only the server's description has a "%s": the built-in server.
        std::cout << "  " << name << std::string(width - name.size() + 2, ' ')
                  << Translation::ForConsole(option.description, UPDATER_DEFAULT_RESOURCES_SERVER) << "\n";
    }
    std::cout << std::flush;
}

void CommandLine::PrintVersion() {
    std::cout << "updater " << UPDATER_APPLICATION_VERSION << std::endl;
}

void CommandLine::PrintUsageError() const {
    // TRANSLATORS: %s is the option as the user typed it.
    std::cerr << "updater: " << Translation::ForConsole("unknown option '%s'", Printable(unknownOption.value_or("")))
              << "\n"
              << Translation::ForConsole("Try 'updater --help' for more information.") << std::endl;
}

}  // namespace Velmora::Updater
