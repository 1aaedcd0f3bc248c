// Files mapped into memory: what is written through a shared mapping is the file's, also after
// its pages were let go and touched again; a writable mapping gives the file exactly its size;
// a read-only one shows the file's bytes.

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <cstring>
#include <string>

#include "platform/FileAccess.h"
#include "platform/FileMapping.h"
#include "platform/SecureFile.h"
#include "support/TestEnvironment.h"

using Velmora::Platform::FileMapping;
using Velmora::TestSupport::Pattern;
using Velmora::TestSupport::ReadFile;
using Velmora::TestSupport::TempDir;
using Velmora::TestSupport::WriteFile;
namespace Platform = Velmora::Platform;

TEST(FileMapping, WhatIsWrittenIsTheFilesAlsoAfterItsPagesWereLetGo) {
    TempDir dir;
    const std::string path = (dir / "result").string();
    // A file longer than the mapping is cut to it; a file shorter is made that long.
    for (const std::size_t before : {std::size_t{0}, std::size_t{5u << 20}}) {
        SCOPED_TRACE(before);
        boost::filesystem::remove(path);
        Platform::FileIdentity identity;
        Platform::FileHandle out = Platform::CreateNewFile(path, identity);
        ASSERT_TRUE(out.WriteAt(0, std::string(before, 'z').data(), before));

        const std::string content = Pattern((3u << 20) + 123);
        {
            const FileMapping mapping = FileMapping::Writable(out, static_cast<std::int64_t>(content.size()));
            ASSERT_EQ(mapping.Size(), content.size());
            EXPECT_EQ(out.Size(), static_cast<std::int64_t>(content.size()));
            std::memcpy(mapping.WritableData(), content.data(), content.size());
            // Let go (part pages at both ends stay), then read back through the mapping.
            mapping.Release(100, (2u << 20) + 5000);
            EXPECT_EQ(std::memcmp(mapping.Data(), content.data(), content.size()), 0);
            mapping.Release(0, content.size());
            EXPECT_EQ(std::memcmp(mapping.Data(), content.data(), content.size()), 0);
        }
        out.Close();
        EXPECT_TRUE(ReadFile(path) == content);
    }
}

TEST(FileMapping, AReadOnlyMappingShowsTheFilesBytes) {
    TempDir dir;
    const std::string content = Pattern(100000);
    WriteFile(dir / "base", content);
    std::int64_t size = 0;
    const Platform::FileHandle file = Platform::OpenRegularFile((dir / "base").string(), size);
    ASSERT_TRUE(file.IsOpen());
    {
        FileMapping mapping = FileMapping::ReadOnly(file, size);
        ASSERT_EQ(mapping.Size(), content.size());
        mapping.Release(0, mapping.Size());
        EXPECT_EQ(std::string(mapping.Data(), mapping.Size()), content);
        FileMapping moved = FileMapping::ReadOnly(file, 0);
        EXPECT_EQ(moved.Data(), nullptr) << "nothing is mapped for no bytes";
        moved = std::move(mapping);
        EXPECT_EQ(mapping.Data(), nullptr);
        EXPECT_EQ(std::string(moved.Data(), moved.Size()), content);
    }
}
