#pragma once
// Text forms that log lines share: URLs without passwords and quoted paths.

#include <string>

namespace Velmora {

// The URL with any password in its user information removed ("http://u:p@h/x" -> "http://u@h/x").
// Text that does not look like a URL with user information is returned unchanged.
std::string UrlForLog(const std::string& url);

// A free text (a received body, a dump) with the password removed from every URL in it, as
// UrlForLog does for one URL: URLs with a scheme anywhere in a word (also JSON's "https:\/\/"),
// and words that read as a URL without a scheme ("user:pw@host/x"). Words end at blanks, quotes
// and the other characters a URL never holds raw.
std::string TextForLogHidingPasswords(const std::string& text);

// The path in double quotes, with every '"' and '&' inside it preceded by '&'.
std::string QuotedPath(const std::string& path);

}  // namespace Velmora
