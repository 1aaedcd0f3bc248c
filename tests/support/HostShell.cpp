/*
 * Wraps text in single quotes; a quote inside closes them, is escaped and reopens them: it's
 * becomes 'it'\''s'.
 */
#include "support/HostShell.h"

namespace Velmora::TestSupport {

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace Velmora::TestSupport
