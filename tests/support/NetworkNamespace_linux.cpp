/*
 * Sets up the namespace by running ip commands through the shell, one after another, and stops at
 * the first that fails. The constructor does not throw for a failed check or command: it leaves
 * m_ok false and puts the cause in m_reason, so callers ask Ok() before using the address.
 */
#include "support/NetworkNamespace.h"

#include <unistd.h>

#include "support/UpdaterProcess.h"

namespace Velmora::TestSupport {

NetworkNamespace::NetworkNamespace(const std::string& namePrefix, const std::string& interfacePrefix,
                                   const std::string& subnetPrefix) {
    if (::geteuid() != 0) {
        m_reason = "not running as root";
        return;
    }
    int status = -1;
    Shell("command -v ip >/dev/null 2>&1", &status);
    if (status != 0) {
        m_reason = "the ip tool (iproute2) is not installed";
        return;
    }
    // At most five digits, which helps the interface names stay within Linux's 15 characters.
    // Process 61234 gets id 1234 and subnet number 234, with .1 on this side and .2 inside.
    const int id = static_cast<int>(::getpid() % 60000);
    // Set before the first command, so the destructor also removes a namespace whose later steps
    // failed.
    m_name = namePrefix + std::to_string(id);
    const std::string hostIf = interfacePrefix + "h" + std::to_string(id);
    const std::string nsIf = interfacePrefix + "n" + std::to_string(id);
    const std::string net = subnetPrefix + std::to_string(id % 250) + ".";
    m_address = net + "2";
    // The order matters: the peer must be moved before it can be configured inside the namespace.
    const std::string steps[] = {
        "ip netns add " + m_name,
        "ip link add " + hostIf + " type veth peer name " + nsIf,
        "ip link set " + nsIf + " netns " + m_name,
        "ip addr add " + net + "1/30 dev " + hostIf,
        "ip link set " + hostIf + " up",
        "ip netns exec " + m_name + " ip addr add " + m_address + "/30 dev " + nsIf,
        "ip netns exec " + m_name + " ip link set " + nsIf + " up",
        "ip netns exec " + m_name + " ip link set lo up",
    };
    for (const auto& step : steps) {
        Shell(step + " >/dev/null 2>&1", &status);
        if (status != 0) {
            m_reason = "could not create a network namespace (" + step + " failed)";
            return;
        }
    }
    m_ok = true;
}

NetworkNamespace::~NetworkNamespace() {
    if (!m_name.empty()) Shell("ip netns del " + m_name + " >/dev/null 2>&1");  // the veth pair goes too
}

}  // namespace Velmora::TestSupport
