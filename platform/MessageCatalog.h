#pragma once
// The message catalogs (gettext's .mo files; on Linux through gettext, on Windows read here) for
// the texts a user reads, and the character set of the user's locale (Windows: "UTF-8", which
// the console writes as such). OpenMessageCatalog runs on the main thread before any other thread starts
// (it changes the process's locale); CatalogText may then be called from any thread. Never
// throws: without a usable locale or catalog every text stays the program's own (English).

#include <optional>
#include <string>

namespace Velmora::Platform {

// Takes the user's language from the environment by the standard rules (LANGUAGE, then LC_ALL,
// LC_MESSAGES and LANG; LANGUAGE counts only with a locale other than C / POSIX; on Windows, when
// none is set, the user's display language) and reads the
// catalogs of `domain` from `folder` (<folder>/<language>/LC_MESSAGES/<domain>.mo; empty: the
// system's own folder), their texts as UTF-8. Only the messages category of the locale
// changes: numbers and character classes keep the C rules that the update core reads and
// writes by. Called again, it reads the environment again. Returns the character set of the
// user's locale ("UTF-8", "ISO-8859-1", "ANSI_X3.4-1968" for C), from LC_ALL, LC_CTYPE, LANG.
std::string OpenMessageCatalog(const std::string& domain, const std::string& folder);

// The translation of `msgid` in the catalog of `domain` (UTF-8), or `msgid` itself when there is
// none. The pointer stays valid for the life of the process.
const char* CatalogText(const std::string& domain, const char* msgid);

// `text` (UTF-8) written in `charset`, character for character; nothing when a character has no
// place in it (no look-alikes, no question marks).
std::optional<std::string> ConvertFromUtf8(const std::string& text, const std::string& charset);

}  // namespace Velmora::Platform
