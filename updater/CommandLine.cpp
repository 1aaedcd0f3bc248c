/*
 * Reads the arguments in a single pass into a CommandLine value and prints the texts that belong
 * to it. Parse does not stop at a mistake: an unknown option, a bad value and a missing SKU are
 * recorded in separate members, which leaves the reaction to the caller. Values are checked as
 * they are read, but the message about a bad one is built after the loop, when it is known which
 * value came last.
 */
#include "CommandLine.h"

#include <algorithm>
#include <iostream>

#include "Translation.h"
#include "common/TerminalText.h"
#include "release/Version.h"

namespace Velmora::Updater {
namespace {

// One line of the usage's option list: the option as typed (never translated) and what it does.
struct OptionHelp {
    const char* option;
    const char* description;
};

// Serves the usage only. Parse compares against its own literals, so a new option has to be added
// in both places.
const OptionHelp kOptions[] = {
    // TRANSLATORS: the descriptions of the options in the usage, printed after the options.
    {"--product-sku SKU", Translatable("the product to update (required)")},
    // TRANSLATORS: %s is the built-in server.
    {"--server HOST", Translatable("the resources server (default: %s); a host without a scheme is asked over plain HTTP")},
    {"--no-window", Translatable("no window: messages and progress on standard error (also without a display)")},
    {"--installed-version VERSION", Translatable("the product's installed version: no update unless a newer one")},
    {"--channel NAME", Translatable("the release channel to ask (default: latest)")},
    {"--allow-downgrade", Translatable("allow a release older than the one installed before, for this run")},
    {"--check", Translatable("print what an update would do as JSON; change nothing")},
    {"--health-seconds N", Translatable("watch the updated product for N seconds and go back if it fails (default: 30)")},
    {"-h, --help", Translatable("print this help and exit")},
    {"--version", Translatable("print the version and exit")},
    {"-- RELAUNCH_ARG ...", Translatable("the program to start after the update, and its arguments")},
};

}  // namespace

// A small state machine: `pending` names the option whose value comes next, and an argument is
// matched against the option names only when nothing is pending. So in "--product-sku --" the SKU
// becomes "--" and relaunch mode does not start.
CommandLine CommandLine::Parse(const std::vector<std::string>& arguments) {
    CommandLine result;
    // The option whose value the next argument is.
    enum class Pending { None, Sku, Server, InstalledVersion, Channel, HealthSeconds } pending = Pending::None;
    bool relaunchMode = false;
    bool badInstalledVersion = false;
    bool badChannel = false;
    bool badHealthSeconds = false;
    for (const std::string& argument : arguments) {
        // Once "--" has been seen there is no way back: later arguments are kept in order, even
        // those that look like options or are another "--".
        if (relaunchMode) {
            result.relaunchArgs.push_back(argument);
            continue;
        }
        switch (pending) {
            case Pending::Sku:
                result.sku = argument;
                break;
            case Pending::Server:
                result.server = argument;
                break;
            case Pending::InstalledVersion:
                // Assigned, not accumulated, so the last value decides: "--channel X --channel
                // beta" ends valid although "X" alone is refused. The text is stored even when it
                // is bad; the flag is what leads to the message.
                badInstalledVersion = !IsVersion(argument);
                result.policy.installedVersion = argument;
                break;
            case Pending::Channel:
                badChannel = !IsChannelName(argument);
                result.policy.channel = argument;
                break;
            case Pending::HealthSeconds: {
                const std::optional<int> seconds = ParseHealthSeconds(argument);
                badHealthSeconds = !seconds;
                // A bad number leaves the default of 30 in the field, while the flag still makes
                // Parse report it.
                result.healthSeconds = seconds.value_or(kDefaultHealthSeconds);
                break;
            }
            // This case leaves through `continue`, past the reset after the switch, which would
            // otherwise wipe the option just noted. Of several unknown options the first is kept,
            // and a lone "-" is not counted as one.
            case Pending::None:
                if (argument == "--product-sku") {
                    pending = Pending::Sku;
                } else if (argument == "--server") {
                    pending = Pending::Server;
                } else if (argument == "--installed-version") {
                    pending = Pending::InstalledVersion;
                } else if (argument == "--channel") {
                    pending = Pending::Channel;
                } else if (argument == "--health-seconds") {
                    pending = Pending::HealthSeconds;
                } else if (argument == "--no-window") {
                    result.noWindow = true;
                } else if (argument == "--allow-downgrade") {
                    result.policy.allowDowngrade = true;
                } else if (argument == "--check") {
                    result.check = true;
                } else if (argument == "--help" || argument == "-h") {
                    result.help = true;
                } else if (argument == "--version") {
                    result.version = true;
                } else if (argument == "--") {
                    relaunchMode = true;
                } else if (argument.size() > 1 && argument[0] == '-' && !result.unknownOption) {
                    // Reported rather than ignored: a mistyped option would otherwise change the
                    // run silently (the default server, a window where none was wanted).
                    result.unknownOption = argument;
                }
                // Other arguments before "--" are ignored.
                continue;
        }
        // Reached only after a value was consumed, so the next argument is read as an option
        // again.
        pending = Pending::None;
    }
    // An option left without its value: a missing SKU is the usage's case, a missing server
    // means the default; a version or a channel cannot be guessed.
    badInstalledVersion = badInstalledVersion || pending == Pending::InstalledVersion;
    badChannel = badChannel || pending == Pending::Channel;
    badHealthSeconds = badHealthSeconds || pending == Pending::HealthSeconds;
    // One message at most: the version comes before the channel, and the channel before the
    // seconds.
    if (badInstalledVersion) {
        result.invalidValue = "updater: " + Translation::ForConsole(
            "--installed-version needs a version of two to four numbers from 0 to 65535 between dots, such as 2.1.0.7.");
    } else if (badChannel) {
        result.invalidValue = "updater: " + Translation::ForConsole(
            "--channel needs a name of 1 to 32 characters from a-z, 0-9, '.', '_' and '-', such as beta.");
    } else if (badHealthSeconds) {
        result.invalidValue = "updater: " + Translation::ForConsole(
            "--health-seconds needs a whole number of seconds from 0 to 3600, such as 30.");
    }
    // Speaks for the SKU alone; a bad value or an unknown option does not change it. A trailing
    // "--product-sku" without a value makes it false even if an earlier one supplied a SKU.
    result.valid = pending != Pending::Sku && !result.sku.empty();
    return result;
}

void CommandLine::PrintUsage() {
    // TRANSLATORS: the command, its options and their placeholders (SKU, RELAUNCH_ARG) are typed
    // as they are: keep them.
    std::cout << Translation::ForConsole("Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]")
              << "\n"
              << Translation::ForConsole(
                     "Updates one product: downloads, checks and installs its latest release, then starts it again.")
              << "\n"
              << Translation::ForConsole(
                     "Example: updater --product-sku myproduct -- \"/opt/My Product/myproduct\" myarg1 myarg2")
              << "\n"
              << Translation::ForConsole("Options:") << "\n";
    // Width of the longest option, so the descriptions line up. It is 27 here, from
    // "--installed-version VERSION"; "--check" with its 7 characters is then followed by 27 - 7 +
    // 2 = 22 spaces. Sizes in bytes serve as columns because the option texts are plain ASCII.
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

void CommandLine::PrintMissingSku() {
    std::cerr << "updater: " << Translation::ForConsole("--product-sku is missing or empty.") << std::endl;
}

// The option is raw user input, so it goes through EscapeControls before it reaches the terminal.
void CommandLine::PrintUsageError() const {
    // TRANSLATORS: %s is the option as the user typed it.
    std::cerr << "updater: " << Translation::ForConsole("unknown option '%s'", EscapeControls(unknownOption.value_or("")))
              << "\n"
              << Translation::ForConsole("Try 'updater --help' for more information.") << std::endl;
}

bool CommandLine::IsVersion(const std::string& text) { return UpdateManager::IsVersionText(text); }

bool CommandLine::IsChannelName(const std::string& text) {
    // "." and ".." consist of allowed characters and would pass the loop, so they are refused here
    // by name.
    if (text.empty() || text.size() > 32 || text == "." || text == "..") return false;
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
    }
    return true;
}

std::optional<int> CommandLine::ParseHealthSeconds(const std::string& text) {
    // At most four digits, so the value stays within 9999 and cannot overflow an int. Leading
    // zeros count towards the length: "0030" is 30, but "00030" is refused.
    if (text.empty() || text.size() > 4) return std::nullopt;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // "3600" builds up as 3, 36, 360, 3600 and is just accepted; "3601" fails the limit below.
        // Signs and spaces are refused as non-digits.
        value = value * 10 + (c - '0');
    }
    if (value > kMaxHealthSeconds) return std::nullopt;
    return value;
}

}  // namespace Velmora::Updater
