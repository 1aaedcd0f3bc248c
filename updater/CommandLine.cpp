#include "CommandLine.h"

#include <iostream>

namespace Velmora::Updater {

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
        } else if (argument == "--") {
            relaunchMode = true;
        }
        // Anything else before "--" is ignored.
    }
    result.valid = !skuPending && !result.sku.empty();
    return result;
}

void CommandLine::PrintUsage() {
    std::cout << "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]" << std::endl;
    std::cout << "Example: updater --product-sku myproduct -- \"/Application/Velmora/My Product.app\" myarg1 myarg2"
              << std::endl;
    std::cout << "Options: --server HOST (resources server), --no-window (no window: messages and progress on "
                 "standard error; also without a display)"
              << std::endl;
}

}  // namespace Velmora::Updater
