#include "CheckReport.h"

namespace Velmora::Updater {
namespace {

const char kHex[] = "0123456789abcdef";

// The length of the UTF-8 sequence at `text[i]`, or 0 when none starts there (overlong forms,
// surrogates and values past U+10FFFF included).
std::size_t Utf8Length(const std::string& text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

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
        } else if (const std::size_t length = Utf8Length(text, i)) {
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
