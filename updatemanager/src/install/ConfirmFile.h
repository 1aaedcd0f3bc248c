#pragma once
// The confirm file beside a downloaded installer: the JSON record that marks the download as
// complete and checked ("size", "checksum", "extension", and "sha256" when known). One reader and
// one writer for every user (the installer record, the update manager, the fuzz target). A plain
// value; Parse and Write are thread-safe (no shared state).

#include <cstdint>
#include <istream>
#include <string>

namespace Velmora::UpdateManager {

struct ConfirmFile {
    std::int64_t size = 0;    // "size": 0 when missing or not a number
    std::string checksum;     // "checksum": MD5, lower-case hexadecimal; empty when missing
    std::string extension;    // "extension": with its leading dot; empty when missing
    std::string sha256;       // "sha256": lower-case hexadecimal; empty when missing

    // Reads the JSON object from `in`. Members that are missing or of the wrong kind keep their
    // empty values. Throws (a std::exception) when the text is not JSON the reader accepts.
    static ConfirmFile Parse(std::istream& in);

    // The text written: the JSON writer's readable layout with "size", "checksum", "extension"
    // and, when not empty, "sha256", in this order.
    std::string Text() const;

    // Writes Text() to a new file at `path` (a fresh private file renamed into place, only where
    // nothing is: an entry at `path`, a link included, is left alone and never followed). Throws
    // the JSON writer's error ("cannot open file") when the folder does not take it or the name
    // is taken.
    void Write(const std::string& path) const;
};

}  // namespace Velmora::UpdateManager
