/*
 * Replaces the conversion Boost.Filesystem uses for every path; the new locale owns the facet and
 * deletes it.
 */
#include "platform/PathEncoding.h"

#include <boost/filesystem/detail/utf8_codecvt_facet.hpp>
#include <boost/filesystem/path.hpp>
#include <locale>

namespace Velmora::Platform {

void UseUtf8Paths() {
    boost::filesystem::path::imbue(std::locale(std::locale(), new boost::filesystem::detail::utf8_codecvt_facet));
}

}  // namespace Velmora::Platform
