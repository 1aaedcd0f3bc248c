// Windows has no network namespaces: the object says so, and the tests that need one skip.

#include "support/NetworkNamespace.h"

namespace Velmora::TestSupport {

NetworkNamespace::NetworkNamespace(const std::string&, const std::string&, const std::string&)
    : m_reason("network namespaces are Linux only") {}

NetworkNamespace::~NetworkNamespace() = default;

}  // namespace Velmora::TestSupport
