// The release public keys this program trusts, from the build setting UPDATER_RELEASE_PUBLIC_KEYS.
// Kept alone in this file so that another key set is one compile and one link.

#include "ReleaseKeysSetting.h"
#include "release/ReleaseSignature.h"

namespace Velmora::UpdateManager {

const char* BuiltInReleasePublicKeys() { return UPDATER_RELEASE_PUBLIC_KEYS; }

}  // namespace Velmora::UpdateManager
