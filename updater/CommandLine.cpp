#include "CommandLine.h"

#include <iostream>

namespace Velmora::Updater {
namespace {

const char* const kBadInstalledVersion =
    "updater: --installed-version needs a version of two to four numbers from 0 to 65535 between dots, "
    "such as 2.1.0.7.";
const char* const kBadChannel =
    "updater: --channel needs a name of 1 to 32 characters from a-z, 0-9, '.', '_' and '-', such as beta.";

}  // namespace

CommandLine CommandLine::Parse(const std::vector<std::string>& arguments) {
    CommandLine result;
    // The option whose value the next argument is.
    enum class Pending { None, Sku, Server, InstalledVersion, Channel } pending = Pending::None;
    bool relaunchMode = false;
    bool badInstalledVersion = false;
    bool badChannel = false;
    for (const std::string& argument : arguments) {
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
                badInstalledVersion = !IsVersion(argument);
                result.policy.installedVersion = argument;
                break;
            case Pending::Channel:
                badChannel = !IsChannelName(argument);
                result.policy.channel = argument;
                break;
            case Pending::None:
                if (argument == "--product-sku") {
                    pending = Pending::Sku;
                } else if (argument == "--server") {
                    pending = Pending::Server;
                } else if (argument == "--installed-version") {
                    pending = Pending::InstalledVersion;
                } else if (argument == "--channel") {
                    pending = Pending::Channel;
                } else if (argument == "--no-window") {
                    result.noWindow = true;
                } else if (argument == "--allow-downgrade") {
                    result.policy.allowDowngrade = true;
                } else if (argument == "--check") {
                    result.check = true;
                } else if (argument == "--") {
                    relaunchMode = true;
                }
                // Anything else before "--" is ignored.
                continue;
        }
        pending = Pending::None;
    }
    // An option left without its value: a missing SKU is the usage's case, a missing server
    // means the default; a version or a channel cannot be guessed.
    badInstalledVersion = badInstalledVersion || pending == Pending::InstalledVersion;
    badChannel = badChannel || pending == Pending::Channel;
    if (badInstalledVersion) {
        result.usageError = kBadInstalledVersion;
    } else if (badChannel) {
        result.usageError = kBadChannel;
    }
    result.valid = pending != Pending::Sku && !result.sku.empty();
    return result;
}

void CommandLine::PrintUsage() {
    std::cout << "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]" << std::endl;
    std::cout << "Example: updater --product-sku myproduct -- \"/Application/Velmora/My Product.app\" myarg1 myarg2"
              << std::endl;
    std::cout << "Options: --server HOST (resources server), --no-window (no window: messages and progress on "
                 "standard error; also without a display)"
              << std::endl;
    std::cout << "Release policy: --installed-version VERSION (the product's version), --allow-downgrade, "
                 "--channel NAME (default: latest), --check (print what an update would do as JSON; change nothing)"
              << std::endl;
}

bool CommandLine::IsVersion(const std::string& text) {
    int parts = 1;
    int digits = 0;
    long value = 0;
    for (const char c : text) {
        if (c == '.') {
            if (digits == 0) return false;
            ++parts;
            digits = 0;
            value = 0;
        } else if (c >= '0' && c <= '9') {
            value = value * 10 + (c - '0');
            if (++digits > 5 || value > 65535) return false;
        } else {
            return false;
        }
    }
    return digits > 0 && parts >= 2 && parts <= 4;
}

bool CommandLine::IsChannelName(const std::string& text) {
    if (text.empty() || text.size() > 32 || text == "." || text == "..") return false;
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
    }
    return true;
}

}  // namespace Velmora::Updater
