#pragma once
// Text forms that log lines share: URLs without passwords and quoted paths.

#include <string>

namespace Velmora {

// The URL with any password in its user information removed ("http://u:p@h/x" -> "http://u@h/x").
// Text that does not look like a URL with user information is returned unchanged.
std::string UrlForLog(const std::string& url);

// The path in double quotes, with every '"' and '&' inside it preceded by '&'.
std::string QuotedPath(const std::string& path);

}  // namespace Velmora
