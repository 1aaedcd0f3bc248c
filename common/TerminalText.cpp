/*
 * Splits a text into runs that may pass unchanged and single items that may not, and rewrites the
 * items in one of three ways. One scanner makes that decision for all three public functions,
 * which differ only in the callbacks they hand it. The callbacks run in text order and append to a
 * local string, so no state outlives a call.
 */
#include "common/TerminalText.h"

#include <cstdint>

namespace Velmora {

// Needs `i` inside the text. `point` may hold a partial value when the result is 0, so test the
// length first.
std::size_t Utf8Sequence(std::string_view text, std::size_t i, std::uint32_t& point) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        point = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        point = lead & 0x0fu;
        // The second byte's range depends on the lead: E0 and F0 raise its lower bound to shut out
        // overlong forms, ED lowers the upper one to shut out surrogates, and F4 lowers it to stop
        // at U+10FFFF.
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        point = lead & 0x07u;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned char next = byte(i + k);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf)) return 0;
        // Each continuation byte adds six bits: C2 9B starts as 2, and (2 << 6) | 0x1b gives 0x9b.
        point = (point << 6) | (next & 0x3fu);
    }
    return length;
}

namespace {

bool IsHiddenControl(std::uint32_t point) {
    return (point >= 0x80 && point <= 0x9f) || point == 0x200e || point == 0x200f ||
           (point >= 0x202a && point <= 0x202e) || (point >= 0x2066 && point <= 0x2069);
}

const char kHex[] = "0123456789abcdef";

// Walks `text` and calls `plain(from, count)` for runs that pass unchanged, `byte(b)` for a C0
// control, DEL or stray byte, and `point(p)` for a C1 or bidirectional control.
template <class Plain, class Byte, class Point>
void Scan(std::string_view text, Plain plain, Byte byte, Point point) {
    // The bytes from `runStart` to `i` are accepted but not yet handed over; they must be flushed
    // before an item is reported, or the output would lose its order.
    std::size_t runStart = 0;
    std::size_t i = 0;
    const auto flush = [&] {
        if (i > runStart) plain(runStart, i - runStart);
    };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            ++i;
            continue;
        }
        std::uint32_t code = 0;
        const std::size_t length = c >= 0x80 ? Utf8Sequence(text, i, code) : 0;
        if (length > 0 && !IsHiddenControl(code)) {
            i += length;
            continue;
        }
        flush();
        if (length > 0) {
            point(code);
            i += length;
        } else {
            // Only one byte is skipped, so scanning resumes at the very next one: E2 82 followed
            // by "A" gives two stray bytes and keeps the "A".
            byte(c);
            ++i;
        }
        runStart = i;
    }
    flush();
}

}  // namespace

std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    Scan(
        text, [&](std::size_t from, std::size_t count) { out.append(text, from, count); },
        [&](unsigned char c) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                out += "\\x";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
            }
        },
        [&](std::uint32_t code) {
            out += "\\u";
            // Four digits are enough because the highest hidden control is U+2069; 0x202e gives 2,
            // 0, 2, e.
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
        });
    return out;
}

std::string EscapeForJson(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto codePoint = [&](std::uint32_t code) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
    };
    Scan(
        text,
        [&](std::size_t from, std::size_t count) {
            for (const char c : text.substr(from, count)) {
                // Quotes and backslashes are printable, so the scanner leaves them inside plain
                // runs and they have to be caught here.
                if (c == '"' || c == '\\') out += '\\';
                out += c;
            }
        },
        [&](unsigned char c) { codePoint(c < 0x80 ? c : 0xfffd); }, codePoint);
    return out;
}

std::string ReplaceControls(std::string_view text, char replacement) {
    std::string out;
    out.reserve(text.size());
    Scan(
        text, [&](std::size_t from, std::size_t count) { out.append(text, from, count); },
        [&](unsigned char) { out += replacement; }, [&](std::uint32_t) { out += replacement; });
    return out;
}

}  // namespace Velmora
