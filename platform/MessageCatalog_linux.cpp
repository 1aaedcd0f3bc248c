#include "platform/MessageCatalog.h"

#include <errno.h>
#include <iconv.h>
#include <langinfo.h>
#include <libintl.h>
#include <locale.h>

#include <vector>

namespace Velmora::Platform {

std::string OpenMessageCatalog(const std::string& domain, const std::string& folder) {
    // The character set comes from the user's LC_CTYPE, which is set only long enough to read
    // it: under a user's LC_CTYPE (or LC_NUMERIC) the C library's character classes and number
    // formats would follow the user's language, and the core's parsers rely on the C rules.
    std::string charset = "ANSI_X3.4-1968";
    const char* before = ::setlocale(LC_CTYPE, nullptr);
    const std::string previous = before != nullptr ? before : "C";
    if (::setlocale(LC_CTYPE, "") != nullptr) {
        charset = ::nl_langinfo(CODESET);
        ::setlocale(LC_CTYPE, previous.c_str());
    }
    // A locale that is not installed leaves the messages in C: English, as for every program.
    ::setlocale(LC_MESSAGES, "");
    if (!folder.empty()) ::bindtextdomain(domain.c_str(), folder.c_str());
    // The catalogs' texts as they are written (UTF-8): the window draws UTF-8, and the console
    // converts them itself, refusing rather than approximating what its character set lacks.
    ::bind_textdomain_codeset(domain.c_str(), "UTF-8");
    return charset;
}

const char* CatalogText(const std::string& domain, const char* msgid) {
    return ::dgettext(domain.c_str(), msgid);
}

std::optional<std::string> ConvertFromUtf8(const std::string& text, const std::string& charset) {
    const iconv_t converter = ::iconv_open(charset.c_str(), "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string result;
    std::vector<char> input(text.begin(), text.end());
    char* in = input.data();
    std::size_t inLeft = input.size();
    char buffer[256];
    bool complete = true;
    // The last round (no input) lets a stateful character set return to its initial state.
    for (bool flushing = false;;) {
        char* out = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t converted = flushing ? ::iconv(converter, nullptr, nullptr, &out, &outLeft)
                                               : ::iconv(converter, &in, &inLeft, &out, &outLeft);
        result.append(buffer, static_cast<std::size_t>(out - buffer));
        if (converted == static_cast<std::size_t>(-1) && errno == E2BIG) continue;
        if (converted == static_cast<std::size_t>(-1)) {
            complete = false;  // EILSEQ (no such character there) or EINVAL (cut UTF-8)
            break;
        }
        if (flushing) break;
        // glibc counts characters it replaced by an approximation: those are refused too.
        if (converted != 0) {
            complete = false;
            break;
        }
        flushing = true;
    }
    ::iconv_close(converter);
    if (!complete) return std::nullopt;
    return result;
}

}  // namespace Velmora::Platform
