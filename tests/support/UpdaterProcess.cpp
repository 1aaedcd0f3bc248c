// The helpers of the end-to-end and fault tests that run on every platform; the process itself is
// in UpdaterProcess_linux.cpp.

#include "support/UpdaterProcess.h"

#include "support/TestEnvironment.h"

namespace Velmora::TestSupport {

namespace fs = boost::filesystem;

// Writes both versions into `work` and has the zstd program compress `to` with `from` as its
// reference, so unpacking needs the same `from`. `options` goes into the command unquoted and may
// hold several flags. On failure the result is empty and `error` holds the program's messages.
std::string MakeZstdPatch(const boost::filesystem::path& work, const std::string& from, const std::string& to,
                          const std::string& options, std::string& error) {
    WriteFile(work / "patch-from", from);
    WriteFile(work / "patch-to", to);
    int status = -1;
    const std::string output =
        Shell("zstd -q -f " + options + " --patch-from=" + ShellQuote(HostPath((work / "patch-from").string())) + " " +
                  ShellQuote(HostPath((work / "patch-to").string())) + " -o " +
                  ShellQuote(HostPath((work / "patch").string())) + " 2>&1",
              &status);
    if (status != 0) {
        error = output;
        return std::string();
    }
    return ReadFile(work / "patch");
}

std::string WaitForWindow(pid_t pid, int timeoutMs, const std::string& title) {
    std::string window;
    WaitFor(
        [&] {
            // xdotool reads the name as a regular expression: the anchors demand the whole title,
            // and special characters in `title` act as a pattern. With no match in time the result
            // stays empty.
            window = Shell("xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " --name " +
                           ShellQuote("^" + title + "$") + " 2>/dev/null | head -1");
            return !window.empty();
        },
        timeoutMs, 100);
    return window;
}

TestServer::Response RangedAnswer(const std::string& body, const TestServer::Request& request) {
    TestServer::Response response;
    const std::string range = request.Header("Range");
    if (range.rfind("bytes=", 0) == 0) {
        // stoull stops at the first non-digit, so "bytes=400-" gives 400. For a body of 1000 bytes
        // the answer is "bytes 400-999/1000" with 600 bytes.
        const std::size_t offset = std::stoull(range.substr(6));
        // An empty body always ends here, so size() - 1 below cannot wrap around.
        if (offset >= body.size()) {
            response.status = 416;
            response.headers.push_back({"Content-Range", "bytes */" + std::to_string(body.size())});
            return response;
        }
        response.status = 206;
        response.headers.push_back({"Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                         std::to_string(body.size() - 1) + "/" +
                                                         std::to_string(body.size())});
        response.body = body.substr(offset);
    } else {
        response.body = body;
    }
    return response;
}

}  // namespace Velmora::TestSupport
