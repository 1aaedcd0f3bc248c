/*
 * Strips the two end quotes independently, so an unpaired quote goes too.
 */
#include "common/PathText.h"

namespace Velmora {

std::string UnquotePath(std::string path) {
    if (!path.empty() && path.front() == '"') path.erase(0, 1);
    if (!path.empty() && path.back() == '"') path.pop_back();
    return path;
}

}  // namespace Velmora
