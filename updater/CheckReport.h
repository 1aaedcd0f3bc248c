#pragma once
// What the check mode (--check) prints: one JSON object on one line saying whether an update is
// there and why, for scripts. A plain value; Json() is pure.

#include <cstdint>
#include <optional>
#include <string>

namespace Velmora::Updater {

struct CheckReport {
    std::string sku;
    std::string channel;
    // The installed version: the product's word, else the installed-version record (null when
    // neither says).
    std::optional<std::string> installed;
    std::optional<std::string> latest;     // the offered release's version (null: none to go by)
    bool update = false;
    std::string reason;                 // ReleaseSelection::ReasonName
    std::optional<std::int64_t> size;   // the release's size in bytes (null: not known)
    bool signedRelease = false;         // "signed": its signature checked out

    // {"sku": ..., "channel": ..., "installed": ..., "latest": ..., "update": ..., "reason": ...,
    // "size": ..., "signed": ...} and a line end. Texts are escaped for JSON; bytes that are no
    // UTF-8 become U+FFFD, so the output is always valid JSON.
    std::string Json() const;
};

}  // namespace Velmora::Updater
