/*
 * Finds one string value in the text of a Wine registry file and decodes it to UTF-8. A single
 * pass over the lines lets each bracketed header switch the wanted key on or off; while it is on,
 * value lines are compared by name, and the first match settles the answer. Key names, value names
 * and value text go through the same escape reader, which moves the caller's position past the
 * closing character, so names are compared decoded, not as written.
 */
#include "platform/Registry.h"

#include <cstdint>
#include <sstream>

// The text of a Wine registry file, read the same way on every platform.

namespace Velmora::Platform {
namespace {

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Sizes are compared in bytes and only A to Z are folded, so a non-ASCII letter must match in its
// exact case.
bool EqualsNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

// Expects a code point up to 0x10FFFF that is no surrogate; ReadEscaped sorts those out first.
// 0xE9 takes two bytes: 0xC0 | 3 gives 0xC3, 0x80 | 0x29 gives 0xA9.
void AppendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = LowerAscii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads an escaped text from `line` at `pos` up to the unescaped `end` character (which is
// consumed). Wine escapes "\\", "\"", control characters and non-ASCII UTF-16 units ("\xHHHH").
// Nothing when the line ends first.
std::optional<std::string> ReadEscaped(const std::string& line, std::size_t& pos, char end) {
    std::string out;
    // A high surrogate waits here until what follows shows whether it has a partner. If another
    // unit, a plain byte or the end character comes instead, U+FFFD takes its place.
    std::uint32_t pendingHighSurrogate = 0;
    while (pos < line.size()) {
        const char c = line[pos++];
        if (c == end) {
            if (pendingHighSurrogate != 0) AppendUtf8(out, 0xFFFD);
            return out;
        }
        std::uint32_t unit = static_cast<unsigned char>(c);
        bool isUnit = false;
        if (c == '\\') {
            if (pos >= line.size()) return std::nullopt;
            const char e = line[pos++];
            switch (e) {
                case 'n': unit = '\n'; break;
                case 'r': unit = '\r'; break;
                case 't': unit = '\t'; break;
                case 'a': unit = '\a'; break;
                case 'b': unit = '\b'; break;
                case 'f': unit = '\f'; break;
                case 'v': unit = '\v'; break;
                case 'e': unit = 0x1B; break;
                case '0': unit = 0; break;
                case 'x': {
                    unit = 0;
                    int digits = 0;
                    // Takes at most four digits and stops at the first other character: \xe9t
                    // gives 0xE9 and leaves the t as text.
                    while (digits < 4 && pos < line.size() && HexDigit(line[pos]) >= 0) {
                        unit = unit * 16 + static_cast<std::uint32_t>(HexDigit(line[pos++]));
                        ++digits;
                    }
                    if (digits == 0) unit = 'x';
                    isUnit = digits != 0;
                    break;
                }
                default: unit = static_cast<unsigned char>(e); break;
            }
        }
        if (!isUnit) {
            // Plain bytes (also raw UTF-8 in a hand-edited file) pass through unchanged.
            if (pendingHighSurrogate != 0) {
                AppendUtf8(out, 0xFFFD);
                pendingHighSurrogate = 0;
            }
            out += static_cast<char>(unit);
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (pendingHighSurrogate != 0) AppendUtf8(out, 0xFFFD);
            pendingHighSurrogate = unit;
            continue;
        }
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (pendingHighSurrogate != 0) {
                // Each half carries ten bits: \xd83d\xde00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                AppendUtf8(out, 0x10000 + ((pendingHighSurrogate - 0xD800) << 10) + (unit - 0xDC00));
                pendingHighSurrogate = 0;
            } else {
                AppendUtf8(out, 0xFFFD);
            }
            continue;
        }
        if (pendingHighSurrogate != 0) {
            AppendUtf8(out, 0xFFFD);
            pendingHighSurrogate = 0;
        }
        AppendUtf8(out, unit);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> FindRegistryString(const std::string& fileContent, const std::string& subKey,
                                              const std::string& valueName) {
    std::istringstream lines(fileContent);
    std::string line;
    bool inKey = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line[0] == '[') {
            std::size_t pos = 1;
            const auto name = ReadEscaped(line, pos, ']');
            // Set anew at each header, so values of the next key are not taken for this one's. A
            // header without its closing bracket matches no key.
            inKey = name && EqualsNoCase(*name, subKey);
            continue;
        }
        if (!inKey) continue;
        std::size_t pos = 0;
        std::optional<std::string> name;
        if (line[0] == '@') {
            name = std::string();
            pos = 1;
        } else if (line[0] == '"') {
            pos = 1;
            name = ReadEscaped(line, pos, '"');
        }
        // pos stands just past the name here, where the equals sign must be. Lines starting with
        // neither @ nor a quote have no name and are skipped.
        if (!name || pos >= line.size() || line[pos] != '=' || !EqualsNoCase(*name, valueName)) continue;
        ++pos;
        // Only the plain quoted form is a REG_SZ; str(2):, dword:, hex: and the like are not.
        if (pos >= line.size() || line[pos] != '"') return std::nullopt;
        ++pos;
        // Text after the closing quote is ignored; without that quote the result is nothing, not a
        // cut-off value.
        return ReadEscaped(line, pos, '"');
    }
    return std::nullopt;
}

}  // namespace Velmora::Platform
