#pragma once
// Text from outside (a server, a file name, the command line) made harmless for a terminal and a
// log: the characters that drive a terminal or reorder what it shows never pass raw. These are
// the C0 controls and DEL, the C1 controls written in UTF-8 (U+0080..U+009F, e.g. the 8-bit CSI
// "\xc2\x9b"), the bidirectional controls (U+200E, U+200F, U+202A..U+202E, U+2066..U+2069: a
// right-to-left override makes a name read backwards), and every byte that is not part of valid
// UTF-8 (a lone 0x9B is CSI on a terminal in an 8-bit mode). Pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Velmora {

// Length of the valid UTF-8 sequence at `text[i]` (its code point in `point`), or 0 when the byte
// there does not start one: overlong forms, surrogates and values past U+10FFFF are not valid.
std::size_t Utf8Sequence(std::string_view text, std::size_t i, std::uint32_t& point);

// The text with each of those written as an escape: "\n", "\r", "\t", "\x1b" for C0, DEL and
// stray bytes, "\u009b" or "\u202e" for the code points. Everything else is copied unchanged.
std::string EscapeControls(std::string_view text);

// The text as the inside of a JSON string, by the same rule: '"' and '\' escaped, C0 controls
// and DEL as "\u001b", the C1 and bidirectional controls as "\u009b" or "\u202e", and a stray
// byte (which JSON cannot carry) as "\ufffd". Everything else is copied unchanged.
std::string EscapeForJson(std::string_view text);

// The text with each of those (a stray byte counting as one) replaced by `replacement`.
std::string ReplaceControls(std::string_view text, char replacement);

}  // namespace Velmora
