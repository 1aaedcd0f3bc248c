#include "CheckReport.h"

#include <cstdint>

#include "common/TerminalText.h"

namespace Velmora::Updater {
namespace {

const char kHex[] = "0123456789abcdef";

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (std::uint32_t point = 0; const std::size_t length = Utf8Sequence(text, i, point)) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    return out + "\"";
}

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
