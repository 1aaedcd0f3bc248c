// Sealed copies on real files: in memory (sealed: no descriptor, not even one opened later, can
// write, cut or grow it) and on disk (a file without a name in the folder given, nothing left
// there), each run as a "#!" script through its descriptor and reading back exactly its bytes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <string>

#include "platform/Process.h"
#include "platform/SealedFile.h"
#include "support/TestEnvironment.h"

using Velmora::Platform::SealedFile;
using Velmora::TestSupport::FileText;
using Velmora::TestSupport::TempDir;
namespace fs = boost::filesystem;

TEST(SealedFile, ACopyRunsAsItWasWrittenAndNothingChangesIt) {
    for (const SealedFile::Place place : {SealedFile::Place::Memory, SealedFile::Place::Folder}) {
        const bool memory = place == SealedFile::Place::Memory;
        SCOPED_TRACE(memory ? "in memory" : "in the folder");
        TempDir dir;
        const fs::path folder = dir / "spill";
        fs::create_directories(folder);
        const fs::path copied = dir / "copied";
        // A script that writes its own bytes (read by its interpreter's path) elsewhere; longer
        // than one read of the shell.
        std::string script = "#!/bin/sh\ncat \"$0\" > '" + copied.string() + "'\nexit 0\n";
        while (script.size() < 100000) script += "# padding " + std::string(70, 'x') + "\n";

        SealedFile sealed;
        std::string error;
        ASSERT_TRUE(sealed.Create(script.size(), folder.string(), place, &error)) << error;
        EXPECT_EQ(sealed.InMemory(), memory);
        ASSERT_TRUE(sealed.Write(script.data(), 4096, &error)) << error;
        ASSERT_TRUE(sealed.Write(script.data() + 4096, script.size() - 4096, &error)) << error;
        const Velmora::Platform::FileHandle copy = sealed.Seal(&error);
        ASSERT_TRUE(copy.IsOpen()) << error;
        const int fd = static_cast<int>(copy.NativeHandle());
        EXPECT_FALSE(sealed.Write("x", 1)) << "written after the seal";

        struct stat info {};
        ASSERT_EQ(::fstat(fd, &info), 0);
        EXPECT_EQ(info.st_size, static_cast<off_t>(script.size()));
        EXPECT_EQ(info.st_nlink, 0u) << "the copy has a name";
        EXPECT_TRUE(fs::is_empty(folder)) << "something was left in the folder";
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        EXPECT_EQ(::write(fd, "x", 1), -1);
        if (memory) {
            // Even a descriptor opened anew for writing cannot change a byte.
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            const int writer = ::open(self.c_str(), O_WRONLY | O_CLOEXEC);
            if (writer >= 0) {
                EXPECT_EQ(::pwrite(writer, "evil", 4, 100), -1);
                EXPECT_EQ(errno, EPERM);
                EXPECT_NE(::ftruncate(writer, 10), 0);
                ::close(writer);
            }
        }

        int exitCode = -1;
        ASSERT_TRUE(Velmora::Platform::RunFileAndWait(copy, (dir / "Setup.sh").string(), {}, exitCode, &error)) << error;
        EXPECT_EQ(exitCode, 0);
        EXPECT_TRUE(FileText(copied) == script) << "the script did not read back its own bytes";
    }
}

TEST(SealedFile, ASmallCopyGoesToMemoryWhereTheSystemAllowsIt) {
    TempDir dir;
    SealedFile probe;
    if (!probe.Create(10, dir.Str(), SealedFile::Place::Memory)) GTEST_SKIP() << "no memory files here";
    SealedFile sealed;
    std::string error;
    ASSERT_TRUE(sealed.Create(1 << 20, dir.Str(), SealedFile::Place::Automatic, &error)) << error;
    EXPECT_TRUE(sealed.InMemory());
    // More than the machine has: on disk, never a copy that could take the memory away.
    SealedFile huge;
    if (huge.Create(std::uint64_t{1} << 62, dir.Str(), SealedFile::Place::Automatic, &error)) {
        EXPECT_FALSE(huge.InMemory());
    } else {
        EXPECT_NE(error.find(dir.Str()), std::string::npos) << "the disk's refusal names the folder: " << error;
    }
    EXPECT_TRUE(fs::is_empty(dir.Path()));
}
