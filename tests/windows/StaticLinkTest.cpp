// The Windows build's libraries, each used for real in one statically linked program under Wine:
// the parts built from Debian's sources (OpenSSL, Poco, zstd, libjpeg, libpng, Boost.Filesystem,
// GoogleTest), zlib from MinGW and the JUCE modules. A wrong build of any of them (a header and a
// library that disagree, a missing Windows library, a decoder built without its codec) shows here
// before it shows as a puzzling failure in the updater.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <juce_gui_basics/juce_gui_basics.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <zlib.h>
#include <zstd.h>

#include "Poco/Crypto/DigestEngine.h"
#include "Poco/Net/Context.h"
#include "Poco/Net/ServerSocket.h"
#include "Poco/Net/SocketAddress.h"
#include "Poco/Net/StreamSocket.h"
#include "Poco/RegularExpression.h"

namespace {

std::string Hex(const unsigned char* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

TEST(StaticLinkTest, OpenSslAndPocoCryptoDigestTheSameBytes) {
    const std::string text = "abc";
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(Hex(digest.data(), size), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(text);
    EXPECT_EQ(Poco::Crypto::DigestEngine::digestToHex(engine.digest()), Hex(digest.data(), size));
}

TEST(StaticLinkTest, TlsClientContextLoadsItsDefaults) {
    // Poco's client context over OpenSSL's TLS methods: the part of NetSSL the updater uses.
    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_STRICT);
    EXPECT_NE(context->sslContext(), nullptr);
    EXPECT_GE(SSL_CTX_get_min_proto_version(context->sslContext()), 0);
}

TEST(StaticLinkTest, PocoSocketsTalkOverLoopback) {
    Poco::Net::ServerSocket server(Poco::Net::SocketAddress("127.0.0.1", 0));
    std::thread peer([&server] {
        Poco::Net::StreamSocket accepted = server.acceptConnection();
        char buffer[5] = {};
        int got = accepted.receiveBytes(buffer, sizeof buffer);
        accepted.sendBytes(buffer, got);
    });
    Poco::Net::StreamSocket client(server.address());
    client.sendBytes("hello", 5);
    char echo[5] = {};
    int received = 0;
    while (received < 5) {
        int got = client.receiveBytes(echo + received, 5 - received);
        ASSERT_GT(got, 0);
        received += got;
    }
    peer.join();
    EXPECT_EQ(std::string(echo, 5), "hello");
}

TEST(StaticLinkTest, PocoRegularExpressionsUseUtf8) {
    // PCRE with UTF-8 and Unicode properties, as Poco's Foundation needs it.
    Poco::RegularExpression expression("^\\p{L}+$", Poco::RegularExpression::RE_UTF8);
    EXPECT_TRUE(expression.match("Gr\xC3\xBC\xC3\x9F" "e"));
    EXPECT_FALSE(expression.match("1234"));
}

TEST(StaticLinkTest, ZlibAndZstdRoundTrip) {
    const std::string text(10000, 'x');
    std::vector<unsigned char> deflated(compressBound(static_cast<uLong>(text.size())));
    uLongf deflatedSize = static_cast<uLongf>(deflated.size());
    ASSERT_EQ(compress(deflated.data(), &deflatedSize, reinterpret_cast<const Bytef*>(text.data()),
                       static_cast<uLong>(text.size())), Z_OK);
    std::string inflated(text.size(), '\0');
    uLongf inflatedSize = static_cast<uLongf>(inflated.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(&inflated[0]), &inflatedSize, deflated.data(), deflatedSize), Z_OK);
    EXPECT_EQ(inflated, text);

    std::vector<char> frame(ZSTD_compressBound(text.size()));
    size_t frameSize = ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3);
    ASSERT_FALSE(ZSTD_isError(frameSize));
    std::string decoded(text.size(), '\0');
    EXPECT_EQ(ZSTD_decompress(&decoded[0], decoded.size(), frame.data(), frameSize), text.size());
    EXPECT_EQ(decoded, text);
}

TEST(StaticLinkTest, BoostFilesystemMakesAndListsAFolder) {
    const boost::filesystem::path folder =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("static-link-%%%%%%%%");
    ASSERT_TRUE(boost::filesystem::create_directories(folder / L"f\u00fcr"));
    size_t entries = 0;
    for (const auto& entry : boost::filesystem::directory_iterator(folder)) {
        EXPECT_EQ(entry.path().filename().wstring(), L"f\u00fcr");
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(boost::filesystem::remove_all(folder), 2u);
}

// Draws, writes and reads back an image with the given format: JUCE's own graphics code and
// the system libpng or libjpeg behind it.
juce::Image RoundTrip(juce::ImageFileFormat& format) {
    juce::Image image(juce::Image::RGB, 64, 32, true);
    {
        juce::Graphics g(image);
        g.fillAll(juce::Colours::white);
        g.setColour(juce::Colours::red);
        g.fillRect(0, 0, 32, 32);
    }
    juce::MemoryOutputStream written;
    if (!format.writeImageToStream(image, written)) {
        return {};
    }
    juce::MemoryInputStream reading(written.getData(), written.getDataSize(), false);
    return format.decodeImage(reading);
}

TEST(StaticLinkTest, JuceWritesAndReadsPngAndJpeg) {
    juce::PNGImageFormat png;
    juce::Image fromPng = RoundTrip(png);
    ASSERT_TRUE(fromPng.isValid());
    EXPECT_EQ(fromPng.getWidth(), 64);
    EXPECT_EQ(fromPng.getPixelAt(8, 8), juce::Colours::red);
    EXPECT_EQ(fromPng.getPixelAt(48, 8), juce::Colours::white);

    juce::JPEGImageFormat jpeg;
    jpeg.setQuality(1.0f);
    juce::Image fromJpeg = RoundTrip(jpeg);
    ASSERT_TRUE(fromJpeg.isValid());
    EXPECT_EQ(fromJpeg.getHeight(), 32);
    // Lossy: near the colours, not equal to them.
    EXPECT_GT(fromJpeg.getPixelAt(8, 8).getRed(), 200);
    EXPECT_LT(fromJpeg.getPixelAt(8, 8).getGreen(), 60);
    EXPECT_GT(fromJpeg.getPixelAt(48, 8).getGreen(), 200);
}

}  // namespace
