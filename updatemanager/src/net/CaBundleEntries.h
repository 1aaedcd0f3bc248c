#pragma once
// The built-in list of trusted root certificates, one PEM text per entry (each with its own line
// ends), generated at build time from the system's CA bundle. Filled on first use; thread-safe.

#include <cstddef>
#include <string>
#include <vector>

namespace Poco::Velmora {

// A copy of the list, filling it on first use.
std::vector<std::string> CaBundleEntries();

// The number of entries, filling the list on first use (cheaper than a copy).
std::size_t CaBundleEntryCount();

// Appends one PEM certificate to the list (tests add their own root); HTTPS sessions made after
// the call trust it.
void AddCaBundleEntry(const std::string& pem);

// Entries generated at build time (defined in the generated source).
extern const char* const kGeneratedCaBundle[];
extern const unsigned kGeneratedCaBundleCount;

}  // namespace Poco::Velmora
