/*
 * Checks digest text by its length first, then digit by digit; only the form is tested.
 */
#include "common/DigestText.h"

#include <cctype>

namespace Velmora {

bool IsSha256Hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
    }
    return true;
}

}  // namespace Velmora
