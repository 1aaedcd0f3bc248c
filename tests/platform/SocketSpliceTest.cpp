// Bytes moved from a socket into a file by the system: they land at the offset asked for, the
// peer's close, a receive timeout and a file that refuses them are told apart, and a file that
// cannot take bytes from a pipe still gets them, written the ordinary way.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/SocketSplice.h"
#include "support/TestEnvironment.h"

using Velmora::Platform::FileHandle;
using Velmora::Platform::SocketSplice;
using Velmora::TestSupport::Pattern;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WriteFile;

namespace {

// Both ends of a TCP connection on 127.0.0.1.
struct Connection {
    int client = -1;
    int server = -1;
    Connection() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(listener);
            return;
        }
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            server = ::accept(listener, nullptr, nullptr);
        }
        ::close(listener);
    }
    ~Connection() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
    void SetReceiveTimeout(int milliseconds) const {
        timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    bool Send(const std::string& bytes) const {
        for (std::size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(server, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }
};

}  // namespace

TEST(SocketSplice, BytesArrivingOnASocketLandInTheFileAtTheOffsetUntilThePeerCloses) {
    TempDir dir;
    const std::string path = (dir / "download.part").string();
    WriteFile(path, std::string(1000, 'z'));  // what an earlier run left
    const std::string body = Pattern((3u << 20) + 123);
    Connection connection;
    ASSERT_GE(connection.server, 0);
    std::thread sender([&] {
        connection.Send(body);
        ::shutdown(connection.server, SHUT_WR);
    });

    SocketSplice splice;
    ASSERT_TRUE(splice.Usable());
    FileHandle file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    std::int64_t at = 1000;
    for (;;) {
        const SocketSplice::Result result = splice.Move(connection.client, file, at, 200000);
        ASSERT_EQ(result.fileError, 0);
        ASSERT_EQ(result.socketError, 0);
        ASSERT_LE(result.moved, 200000u);
        if (result.moved == 0) break;  // the peer closed
        at += static_cast<std::int64_t>(result.moved);
    }
    sender.join();
    file.Close();
    EXPECT_EQ(at, static_cast<std::int64_t>(1000 + body.size()));
    EXPECT_TRUE(ReadFile(path) == std::string(1000, 'z') + body) << "the file does not hold the bytes sent";
}

TEST(SocketSplice, ATimeoutAndAFileThatRefusesAreToldApartAndLeaveNothingBehind) {
    TempDir dir;
    Connection connection;
    ASSERT_GE(connection.server, 0);
    connection.SetReceiveTimeout(100);
    SocketSplice splice;
    const std::string path = (dir / "out").string();
    WriteFile(path, "");

    // Nothing arrives within the socket's receive timeout.
    FileHandle writable(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    SocketSplice::Result result = splice.Move(connection.client, writable, 0, 4096);
    EXPECT_EQ(result.moved, 0u);
    EXPECT_EQ(result.socketError, EAGAIN);
    EXPECT_EQ(result.fileError, 0);

    // A descriptor the file cannot be written through: the bytes taken are the file side's loss.
    FileHandle readOnly(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(connection.Send("lost"));
    result = splice.Move(connection.client, readOnly, 0, 4096);
    EXPECT_EQ(result.moved, 0u);
    EXPECT_EQ(result.socketError, 0);
    EXPECT_EQ(result.fileError, EBADF);
    readOnly.Close();

    // The next move carries only the bytes that came after.
    ASSERT_TRUE(connection.Send("kept"));
    result = splice.Move(connection.client, writable, 0, 4096);
    EXPECT_EQ(result.moved, 4u);
    EXPECT_TRUE(splice.Usable());
    writable.Close();
    EXPECT_EQ(ReadFile(path), "kept");
}

TEST(SocketSplice, AFileThatTakesNothingFromAPipeGetsTheBytesWrittenTheOrdinaryWay) {
    TempDir dir;
    Connection connection;
    ASSERT_GE(connection.server, 0);
    const std::string path = (dir / "out").string();
    WriteFile(path, "");
    // Appending files take no bytes from a pipe at an offset.
    FileHandle appending(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    SocketSplice splice;
    ASSERT_TRUE(connection.Send("first bytes"));
    const SocketSplice::Result result = splice.Move(connection.client, appending, 0, 4096);
    appending.Close();
    EXPECT_EQ(result.moved, 11u);
    EXPECT_EQ(result.fileError, 0);
    EXPECT_FALSE(splice.Usable()) << "later bytes would be offered to a file that refuses them";
    EXPECT_EQ(ReadFile(path), "first bytes");
}
