/*
 * Runs a tinyproxy child process for a test and reads back what it logged. The constructor looks
 * for the program and calls Start up to five times; each try takes a new port, writes a
 * configuration, spawns the proxy and polls until it accepts a connection. m_pid is the shared
 * state: above 0 there is a child to stop and reap, -1 means there is none. The log and output
 * files lie in m_dir, so they can be read while the proxy runs.
 */
#include "support/Tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/ClosedPort.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the proxy gets
// the test's environment.
extern char** environ;

namespace Velmora::TestSupport {
namespace {

// A port nobody listens on right now (the proxy binds it a moment later; Start retries on a clash).
std::uint16_t FreePort() {
    const ClosedPort probe;
    return probe.Port();
}

// Makes a real connection and hangs up without sending a byte; a refused one means the proxy is
// not listening yet.
bool Accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

std::string Tinyproxy::Binary() {
    for (const char* path : {"/usr/bin/tinyproxy", "/usr/sbin/tinyproxy", "/usr/local/bin/tinyproxy"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

Tinyproxy::Tinyproxy(std::vector<std::uint16_t> connectPorts, std::string user, std::string password)
    : m_connectPorts(std::move(connectPorts)), m_user(std::move(user)), m_password(std::move(password)) {
    const std::string binary = Binary();
    if (binary.empty()) throw std::runtime_error("tinyproxy is not installed");
    // Another process may take the free port between the look-up and the proxy's bind.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // False means another try with a new port. A failed spawn throws out of Start instead and
        // is not repeated.
        if (Start(binary)) return;
    }
    // Each try truncates output.txt, so this shows the output of the last one.
    throw std::runtime_error("tinyproxy did not start; its output:\n" + ReadFile(m_dir / "output.txt"));
}

// Stop runs before the members are destroyed, so m_dir still exists while the proxy shuts down.
Tinyproxy::~Tinyproxy() { Stop(); }

std::string Tinyproxy::Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

std::string Tinyproxy::Log() const {
    return FileText(m_dir / "tinyproxy.log");
}

std::vector<std::string> Tinyproxy::RequestLines() const {
    // "CONNECT   Dec 15 16:40:38.261 [19398]: Request (file descriptor 5): GET http://... HTTP/1.1"
    static const std::string kMarker = "): ";
    std::vector<std::string> lines;
    std::istringstream log(Log());
    for (std::string line; std::getline(log, line);) {
        const auto request = line.find("]: Request (file descriptor ");
        if (request == std::string::npos) continue;
        const auto text = line.find(kMarker, request + 3);
        if (text != std::string::npos) lines.push_back(line.substr(text + kMarker.size()));
    }
    return lines;
}

bool Tinyproxy::Start(const std::string& binary) {
    m_port = FreePort();
    const std::string config = (m_dir / "tinyproxy.conf").string();
    {
        std::ostringstream text;
        text << "Port " << m_port << "\n"
             << "Listen 127.0.0.1\n"
             << "Allow 127.0.0.1\n"
             << "Timeout 30\n"
             << "MaxClients 20\n"
             << "LogFile \"" << (m_dir / "tinyproxy.log").string() << "\"\n"
             << "LogLevel Info\n";
        for (const std::uint16_t port : m_connectPorts) text << "ConnectPort " << port << "\n";
        if (!m_user.empty()) text << "BasicAuth " << m_user << " " << m_password << "\n";
        WriteFile(config, text.str());
    }

    // -d: stay in the foreground, so the pid is the proxy's and the destructor can wait for it.
    const std::string output = (m_dir / "output.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The child performs the actions in the order added, so descriptor 1 must be the output file
    // before 2 is made a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {binary, "-d", "-c", config};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must stay unchanged until posix_spawn
    // has returned.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned = ::posix_spawn(&m_pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // After a failed spawn the pid's value is unspecified, so it goes back to meaning no
        // child.
        m_pid = -1;
        throw std::runtime_error("cannot start " + binary);
    }

    // Ready once it accepts connections; a proxy that exits (port taken) is tried again.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        // waitpid returns 0 while the proxy runs, and its pid once it has exited. That call also
        // reaps it, so m_pid must be cleared: the system may give the number to another process,
        // which Stop would then signal.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        if (Accepts(m_port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The proxy is alive but took no connection within 20 seconds; it has to go before the next
    // try overwrites m_pid.
    Stop();
    return false;
}

void Tinyproxy::Stop() {
    // This check matters beyond repeated calls: kill with 0 signals the whole process group, and
    // with -1 every process the user may signal.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // The proxy gets 5 seconds to end after SIGTERM. SIGKILL cannot be caught or ignored, so the
    // waitpid after it may block without a time limit.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
}

}  // namespace Velmora::TestSupport
