#pragma once
// A network namespace joined to this one by a veth pair, so a test server can listen on an address
// that is not a loopback one (the fault matrix checks TLS peers there too). Everything stays on
// this machine. Needs root and the ip tool; Ok() says whether it could be made, Reason() why not.
// The destructor removes the namespace (and with it the veth pair). Not thread-safe.

#include <string>

namespace Velmora::TestSupport {

class NetworkNamespace {
public:
    // Names are made unique per process: "<namePrefix><pid>", veth ends "<interfacePrefix>h<pid>"
    // (here) and "<interfacePrefix>n<pid>" (there), on a /30 of "<subnetPrefix><pid % 250>.0".
    // Suites that may run at the same time must use different prefixes and subnets.
    NetworkNamespace(const std::string& namePrefix, const std::string& interfacePrefix,
                     const std::string& subnetPrefix);
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool Ok() const { return m_ok; }
    const std::string& Reason() const { return m_reason; }
    const std::string& Name() const { return m_name; }
    // The address inside the namespace.
    const std::string& Address() const { return m_address; }

private:
    bool m_ok = false;
    std::string m_reason;
    std::string m_name;
    std::string m_address;
};

}  // namespace Velmora::TestSupport
