/*
 * Fetches a folder's path from the platform layer and lets it through only when it is well-formed
 * UTF-8 and short enough for a fixed buffer size. The caller's string is assigned last, so each
 * failure leaves it as it was.
 */
#include "common/KnownFolderPath.h"

#include <cerrno>
#include <cstdio>

namespace Velmora {
namespace {

constexpr std::size_t kPathBufferSize = 260;

bool IsValidUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        if (c < 0x80) extra = 0;
        else if (c >= 0xC2 && c <= 0xDF) extra = 1;
        else if (c >= 0xE0 && c <= 0xEF) extra = 2;
        else if (c >= 0xF0 && c <= 0xF4) extra = 3;
        else return false;
        // A sequence cut off by the end of the text: for E2 82 alone, i + extra is 2 and so is the
        // size.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
        }
        // Overlong three/four-byte forms, surrogates and code points above U+10FFFF.
        if (extra == 2) {
            // E0 80 80 would be an overlong U+0000, and ED A0 80 the surrogate U+D800.
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return false;
        } else if (extra == 3) {
            const auto c1 = static_cast<unsigned char>(text[i + 1]);
            if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

bool GetKnownFolderPath(KnownFolder folder, std::string& path) {
    const auto found = Platform::QueryKnownFolder(folder);
    if (!found || found->empty()) return false;
    const bool valid = IsValidUtf8(*found);
    // The extra byte is for a terminator, so 259 bytes pass and 260 do not.
    if (!valid || found->size() + 1 > kPathBufferSize) {
        std::printf("GetLastError after WideCharToMultiByte returned %u\n",
                    static_cast<unsigned>(valid ? ENAMETOOLONG : EILSEQ));
        std::fflush(stdout);
        return false;
    }
    path = *found;
    return true;
}

}  // namespace Velmora
