/*
 * Turns a state number into its text through a table indexed by the enum's values, so both must
 * keep the same order.
 */
#include "release/ProductState.h"

namespace Velmora::UpdateManager {

const char* ProductStateToString(std::int32_t state) {
    static const char* const texts[] = {
        "unknown",
        "up-to-date",
        "update needed",
        "waiting for other downloads",
        "download in progress",
        "download paused",
        "download interrupted",
        "download error",
        "installer available",
        "installer start",
        "install in progress",
        "install complete",
        "uninstaller start",
        "uninstall in progress",
        "uninstall complete",
        "latest update doesn't support this OS",
        "error",
    };
    // Rejects -1 and 17 before they index the table; Error must stay the highest state for this
    // bound to hold.
    if (state < 0 || state > Error) return "<error state unknown>";
    return texts[state];
}

}  // namespace Velmora::UpdateManager
