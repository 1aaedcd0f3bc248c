#pragma once
// The JSON reader of every JSON text this system reads: the property-tree reader, behind a
// nesting limit. That reader, and the tree's destructor, recurse once per level of nesting, so
// a text of a few hundred kilobytes of '[' (a hostile server answer) would overflow the stack;
// deeper texts are refused with the reader's own error type. Free functions, no state.

#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <istream>
#include <string>

namespace Velmora::UpdateManager {

// Far above any document of this system (answers, confirm files, definitions nest a few levels).
constexpr std::size_t kMaxJsonNesting = 512;

// The deepest nesting of arrays and objects in `text` (brackets inside strings do not count);
// stops counting past `limit` and answers limit + 1.
std::size_t JsonNestingDepth(const std::string& text, std::size_t limit = kMaxJsonNesting);

// boost::property_tree::read_json on the rest of `in`, after a nesting check: a text nested
// deeper than kMaxJsonNesting throws json_parser_error ("nesting too deep") and reads nothing.
// Other errors are those of read_json (parse errors, or the stream's own when reading fails).
void ReadJson(std::istream& in, boost::property_tree::ptree& tree);

// The same for the file at `path`, with read_json's file errors ("cannot open file") and the
// path in every parse error's text.
void ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree);

}  // namespace Velmora::UpdateManager
