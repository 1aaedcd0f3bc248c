#pragma once
// The texts a user reads, in the user's language: the "updater" message catalogs, chosen by
// gettext's rules (LANGUAGE, LC_ALL, LC_MESSAGES, LANG). Without a catalog for the language every
// text stays English, the texts' own, and nothing is said about it. Log lines are never
// translated: they are for support.
//
// A text is written in English where it is defined, inside Translatable("..."), or as the
// literal argument of ForWindow / ForConsole where it is shown; xgettext collects both
// (scripts/update-po.sh), so a new text is one line of code plus its catalog entries.
//
// Open runs once on the main thread before any other thread starts; the other operations may be
// called from any thread afterwards. Never throws.

#include <initializer_list>
#include <string>
#include <utility>

namespace Velmora::Updater {

// Marks an English text for the catalogs without translating it here: it is translated where it
// is shown, and stays English where it is logged.
constexpr const char* Translatable(const char* text) {
    return text;
}

class Translation {
public:
    static constexpr const char* kDomain = "updater";

    // Reads the user's language from the environment and opens the catalogs in `folder`
    // (<folder>/<language>/LC_MESSAGES/updater.mo). Called again, it reads the environment again.
    static void Open(const std::string& folder);

    // The text in the user's language, in UTF-8 (the window draws any character its font has).
    // The empty text stays empty.
    static std::string ForWindow(const char* text);
    // The text in the user's language, in the character set of the user's locale, for standard
    // output and standard error; English when the translation has a character that set lacks.
    static std::string ForConsole(const char* text);
    // The same, with the first "%s" of the text replaced by `argument` as it is (never read as a
    // format, whatever the catalog says).
    static std::string ForConsole(const char* text, const std::string& argument);
    // The window's text with each "{name}" replaced by its value, in one pass: a value is never
    // read as a placeholder, whatever it holds.
    static std::string ForWindowFilled(const char* text,
                                       std::initializer_list<std::pair<const char*, std::string>> values);
    // The same, with each "{name}" of the text replaced by its value, in one pass: a value is
    // never read as a placeholder, whatever it holds.
    static std::string ForConsoleFilled(const char* text,
                                        std::initializer_list<std::pair<const char*, std::string>> values);

    // The language of the catalog in use ("de", "pt_BR", "zh_CN"); empty while texts are English.
    static std::string Language();
};

}  // namespace Velmora::Updater
