// Test certificates through the host's openssl command-line tool (support/HostShell).

#include "support/TestCertificates.h"

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <stdexcept>

#include "support/HostShell.h"
#include "support/TestEnvironment.h"

namespace Velmora::TestSupport {

namespace {

std::string Join(const std::vector<std::string>& parts, const std::string& sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) {
            out += sep;
        }
        out += p;
    }
    return out;
}

// -nodes leaves the private keys unencrypted, so no command stops to ask for a passphrase.
const char* const kKeyOptions = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// A file of the certificate folder as one word of an openssl command on the host.
std::string Arg(const std::string& path) { return ShellQuote(HostPath(path)); }

}  // namespace

// The instance is built on the first call. If its constructor throws, the next call tries again.
TestCertificates& TestCertificates::Get() {
    static TestCertificates instance;
    return instance;
}

// Prepares the folder, the files `openssl ca` keeps its state in, and the root certificate that
// Issue() signs with. The process id in the folder's name keeps test programs running side by side
// apart.
TestCertificates::TestCertificates() {
    const auto folder = RunRoot() / ("certs-" + std::to_string(::getpid()));
    boost::filesystem::create_directories(folder / "newcerts");
    m_folder = folder.string();
    m_caCert = m_folder + "/ca.crt";
    m_caKey = m_folder + "/ca.key";
    WriteFile(folder / "index.txt", "");
    WriteFile(folder / "serial", "1000\n");
    // Minimal CA configuration for `openssl ca`, which alone can set explicit validity dates.
    WriteFile(folder / "ca.cnf",
              "[ ca ]\ndefault_ca = CA_default\n"
              "[ CA_default ]\ndir = " + HostPath(m_folder) + "\ndatabase = $dir/index.txt\n"
              "new_certs_dir = $dir/newcerts\nserial = $dir/serial\ndefault_md = sha256\n"
              "policy = policy_any\nunique_subject = no\ncopy_extensions = none\n"
              "[ policy_any ]\ncommonName = supplied\n");
    // Comes last, as the folder must exist for the outputs and for the log that Run() appends to.
    Run("openssl req -x509 " + std::string(kKeyOptions) + " -keyout " + Arg(m_caKey) + " -out " + Arg(m_caCert) +
        " -days 3650 -subj '/CN=Velmora Test Root CA'"
        " -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
}

// `command` goes to the shell as it stands, so callers quote each path with Arg(). The output of
// all commands collects in one log, which the exception names.
void TestCertificates::Run(const std::string& command) const {
    // Starts as a failure, so the command counts as done only once a status of 0 is reported.
    int status = -1;
    Shell(command + " >>" + Arg(m_folder + "/openssl.log") + " 2>&1", &status);
    if (status != 0) {
        throw std::runtime_error("openssl failed: " + command + " (see " + m_folder + "/openssl.log)");
    }
}

std::string TestCertificates::CaPem() const { return ReadFile(m_caCert); }

CertPair TestCertificates::Server() { return Issue("server", {"IP:127.0.0.1", "DNS:localhost"}); }

CertPair TestCertificates::OtherHost() { return Issue("otherhost", {"DNS:other.invalid"}); }

CertPair TestCertificates::Expired() { return Issue("expired", {"IP:127.0.0.1", "DNS:localhost"}, true); }

CertPair TestCertificates::SelfSigned() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return SelfSignedLocked();
}

// The caller must hold m_mutex, which cannot be locked twice by one thread. The pair shares the
// map with Issue(), so "selfsigned" is not free as a label there.
CertPair TestCertificates::SelfSignedLocked() {
    auto it = m_issued.find("selfsigned");
    if (it != m_issued.end()) {
        return it->second;
    }
    CertPair pair{m_folder + "/selfsigned.crt", m_folder + "/selfsigned.key"};
    Run("openssl req -x509 " + std::string(kKeyOptions) + " -keyout " + Arg(pair.keyFile) + " -out " +
        Arg(pair.certFile) + " -days 825 -subj '/CN=127.0.0.1'"
        " -addext 'subjectAltName=IP:127.0.0.1,DNS:localhost'");
    m_issued["selfsigned"] = pair;
    return pair;
}

// Makes a key and a signing request, then has the test CA sign it. The cache looks at the label
// alone: a second call with the same label but other names, or another `expired`, returns the
// first pair.
CertPair TestCertificates::Issue(const std::string& label, const std::vector<std::string>& subjectAltNames,
                                 bool expired) {
    // Held through the openssl runs, so two threads asking for one label do not write the same
    // files.
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_issued.find(label);
    if (it != m_issued.end()) {
        return it->second;
    }
    const std::string base = m_folder + "/" + label;
    CertPair pair{base + ".crt", base + ".key"};
    std::string commonName = subjectAltNames.empty() ? label : subjectAltNames.front();
    commonName = commonName.substr(commonName.find(':') + 1);
    // The extensions are given at signing time, since the request carries none.
    WriteFile(base + ".ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                             "extendedKeyUsage=serverAuth\nsubjectAltName=" +
                                 Join(subjectAltNames, ",") + "\n");
    Run("openssl req -new " + std::string(kKeyOptions) + " -keyout " + Arg(pair.keyFile) + " -out " +
        Arg(base + ".csr") + " -subj '/CN=" + commonName + "'");
    if (expired) {
        // Takes the dates from the command line and the serial number from the folder's serial
        // file.
        Run("openssl ca -batch -notext -config " + Arg(m_folder + "/ca.cnf") + " -cert " + Arg(m_caCert) +
            " -keyfile " + Arg(m_caKey) + " -in " + Arg(base + ".csr") + " -out " + Arg(pair.certFile) +
            " -startdate 20200101000000Z -enddate 20200131000000Z -extfile " + Arg(base + ".ext"));
    } else {
        // The decimal digits are read as hexadecimal: with two pairs cached and process 4321 the
        // serial is 0x10024321. The map grows with each new pair, so the next serial differs.
        Run("openssl x509 -req -in " + Arg(base + ".csr") + " -CA " + Arg(m_caCert) + " -CAkey " + Arg(m_caKey) +
            " -set_serial 0x" + std::to_string(1000 + m_issued.size()) + std::to_string(::getpid()) +
            " -days 825 -sha256 -out " + Arg(pair.certFile) + " -extfile " + Arg(base + ".ext"));
    }
    // Stored only after the commands succeeded; a failure throws before this, and a later call
    // starts afresh.
    m_issued[label] = pair;
    return pair;
}

}  // namespace Velmora::TestSupport
