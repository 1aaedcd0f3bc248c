#pragma once
// A Debian `tinyproxy` run for one test: listening on 127.0.0.1 at a free port, with a generated
// configuration, log file and output in its own temporary folder; stopped (and waited for) by
// the destructor. Used by one thread; the constructor throws when the proxy does not come up.
//
//   if (Tinyproxy::Binary().empty()) GTEST_SKIP() << "tinyproxy is not installed";
//   Tinyproxy proxy({server.Port()}, "user", "secret");
//   ::setenv("http_proxy", proxy.Url().c_str(), 1);
//   ... proxy.RequestLines() -> {"GET http://127.0.0.1:PORT/dl/Setup.exe HTTP/1.1", ...}

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/TestEnvironment.h"

namespace Velmora::TestSupport {

class Tinyproxy {
public:
    // Path of the tinyproxy program; "" when it is not installed.
    static std::string Binary();

    // `connectPorts`: ports a CONNECT may reach (empty = any port). With a `user`, clients must
    // send these Basic credentials.
    explicit Tinyproxy(std::vector<std::uint16_t> connectPorts = {}, std::string user = std::string(),
                       std::string password = std::string());
    ~Tinyproxy();
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    std::uint16_t Port() const { return m_port; }
    // "http://127.0.0.1:PORT" (no credentials).
    std::string Url() const;
    // The whole log file so far.
    std::string Log() const;
    // The request lines the proxy received, in order, as its log shows them.
    std::vector<std::string> RequestLines() const;

private:
    bool Start(const std::string& binary);
    void Stop();

    std::vector<std::uint16_t> m_connectPorts;
    std::string m_user;
    std::string m_password;
    TempDir m_dir;
    std::uint16_t m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace Velmora::TestSupport
