#include "CheckReport.h"

#include "common/TerminalText.h"

namespace Velmora::Updater {
namespace {

// One escaping rule for outside text, here as for the console and the log: no control that
// drives a terminal, and nothing that reorders how the line reads, passes raw.
std::string Quoted(const std::string& text) { return "\"" + EscapeForJson(text) + "\""; }

std::string OrNull(const std::optional<std::string>& text) {
    return text ? Quoted(*text) : "null";
}

}  // namespace

std::string CheckReport::Json() const {
    return "{\"sku\": " + Quoted(sku) + ", \"channel\": " + Quoted(channel) + ", \"installed\": " +
           OrNull(installed) + ", \"latest\": " + OrNull(latest) + ", \"update\": " + (update ? "true" : "false") +
           ", \"reason\": " + Quoted(reason) + ", \"size\": " + (size ? std::to_string(*size) : "null") +
           ", \"signed\": " + (signedRelease ? "true" : "false") + "}\n";
}

}  // namespace Velmora::Updater
