/*
 * Defines the virtual destructor that deleting finders through the base type needs.
 */
#include "scanner/VersionFinder.h"

namespace Velmora::UpdateManager {

VersionFinder::~VersionFinder() = default;

}  // namespace Velmora::UpdateManager
