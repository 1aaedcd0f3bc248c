/*
 * Converts the confirm record to JSON and back through a Boost property tree, and puts that text
 * on disk. Damaged JSON and a refused write both surface as exceptions, so callers must catch.
 */
#include "install/ConfirmFile.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "common/JsonReader.h"
#include "platform/PrivateFile.h"

namespace Velmora::UpdateManager {

ConfirmFile ConfirmFile::Parse(std::istream& in) {
    boost::property_tree::ptree tree;
    ReadJson(in, tree);
    ConfirmFile confirm;
    // A missing or non-numeric size becomes 0, which Installer never accepts as confirming a file.
    confirm.size = tree.get_optional<std::int64_t>("size").value_or(0);
    confirm.checksum = tree.get<std::string>("checksum", "");
    confirm.extension = tree.get<std::string>("extension", "");
    confirm.sha256 = tree.get<std::string>("sha256", "");
    return confirm;
}

std::string ConfirmFile::Text() const {
    boost::property_tree::ptree tree;
    // The tree holds text, so 1024 is written as "1024" in quotes; Parse converts it back.
    tree.put("size", std::to_string(size));
    tree.put("checksum", checksum);
    tree.put("extension", extension);
    if (!sha256.empty()) tree.put("sha256", sha256);
    std::ostringstream out;
    boost::property_tree::write_json(out, tree);
    return out.str();
}

void ConfirmFile::Write(const std::string& path) const {
    std::string error;
    switch (Platform::CreatePrivateFile(path, Text(), &error)) {
        case Platform::PrivateFileCreate::Created:
            return;
        case Platform::PrivateFileCreate::Exists:
            error = "the name is taken";
            break;
        case Platform::PrivateFileCreate::Failed:
            break;
    }
    throw boost::property_tree::json_parser_error("cannot open file: " + error, path, 0);
}

}  // namespace Velmora::UpdateManager
