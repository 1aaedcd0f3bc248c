/*
 * Reads JSON from a stream or a file into a property tree, in two passes over the same text. Both
 * entry points load the whole input into a string, because the bracket depth has to be known
 * before the recursive parser sees the first character. The shared helper then measures the depth,
 * refuses or parses, and puts the file name into errors.
 */
#include "common/JsonReader.h"

#include <boost/property_tree/json_parser.hpp>
#include <fstream>
#include <iterator>
#include <sstream>

namespace Velmora::UpdateManager {
namespace {

using boost::property_tree::json_parser::json_parser_error;

// Parses `text` (already checked) into `tree`; parse errors name `fileName`, as read_json's do.
void ParseChecked(const std::string& text, const std::string& fileName, boost::property_tree::ptree& tree) {
    const std::size_t depth = JsonNestingDepth(text);
    if (depth > kMaxJsonNesting) {
        throw json_parser_error("nesting too deep", fileName, 0);
    }
    std::istringstream in(text);
    try {
        boost::property_tree::read_json(in, tree);
    } catch (const json_parser_error& e) {
        // With no file name the parser's error goes on unchanged; otherwise it is rebuilt with the
        // path, keeping message and line.
        if (fileName.empty()) throw;
        throw json_parser_error(e.message(), fileName, e.line());
    }
}

}  // namespace

// Counts brackets without matching their kinds, since malformed text is left for the parser to
// report. For example [{"a":"]"}] gives 2: the bracket in the string is skipped.
std::size_t JsonNestingDepth(const std::string& text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;  // the escaped character, a quote included
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit) return limit + 1;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

void ReadJson(std::istream& in, boost::property_tree::ptree& tree) {
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ParseChecked(text, std::string(), tree);
}

void ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw json_parser_error("cannot open file", path, 0);
    }
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ParseChecked(text, path, tree);
}

}  // namespace Velmora::UpdateManager
