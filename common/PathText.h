#pragma once
// Path texts as callers hand them over: Windows-style command lines quote a program path.

#include <string>

namespace Velmora {

// The path with one leading and then one trailing double quote removed ("\"/a b/c\"" -> "/a b/c").
std::string UnquotePath(std::string path);

}  // namespace Velmora
