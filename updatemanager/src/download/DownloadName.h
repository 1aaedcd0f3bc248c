#pragma once
// The names of the updater's files in the Downloads folder, made from text a server chose (the
// permalink, a Content-Disposition name): one file name, never a path, never hidden, never an
// option, and nothing in it that drives a terminal or reorders how it reads. Pure functions,
// any thread.

#include <cstddef>
#include <string>

namespace Velmora::UpdateManager {

class DownloadName {
public:
    // Longest name, in bytes: room is left for " (999)", ".part" and ".confirm" within the 255
    // bytes a file name may have.
    static constexpr std::size_t kMaxBytes = 200;
    // Highest number of another name: "Setup (999).sh".
    static constexpr int kMaxNumber = 999;

    // The last segment of the URL's path (never its query or fragment), percent-decoded and
    // made safe by Sanitize; empty when nothing usable is left. A text without "://" is taken
    // as a path (a URL without scheme: "host/dir/Setup.exe").
    static std::string FromUrl(const std::string& url);
    // `text` as one safe file name: every '/', '\', control character (C0, DEL, C1),
    // bidirectional control and byte that is not UTF-8 replaced by '_', leading blanks, '.' and
    // '-' removed, cut to kMaxBytes at a character boundary (a short extension kept). Empty when
    // nothing is left.
    static std::string Sanitize(const std::string& text);
    // "<sku>-<version>-installer", made safe ("installer" when even that leaves nothing): the name
    // of a download whose URL names no file.
    static std::string Fallback(const std::string& sku, const std::string& version);
    // The `number`-th other name for `name`, as browsers choose it: "Setup (1).sh".
    static std::string Numbered(const std::string& name, int number);
    // The folder a ZIP archive of this name is unpacked into, beside it: the name without a final
    // ".zip" (in any case), the name itself when nothing else would be left ("Product-2.0.zip"
    // -> "Product-2.0").
    static std::string UnpackFolder(const std::string& archiveName);
    // The `number`-th other name for a folder: "Product-2.0 (1)".
    static std::string NumberedFolder(const std::string& name, int number);
    // From the last '.' to the end, dot included; empty when the name has no '.'.
    static std::string Extension(const std::string& name);
};

}  // namespace Velmora::UpdateManager
