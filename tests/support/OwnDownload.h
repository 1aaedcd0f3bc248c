#pragma once
// A download folder as the updater itself leaves it: a file it made and the record that names it
// (what an earlier run leaves behind when it is stopped, killed or done). For tests that start
// from such a state; header-only, for the test programs that link the download library.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <string>

#include "download/DownloadRecord.h"
#include "download/DownloadTarget.h"
#include "platform/SecureFile.h"
#include "support/TestEnvironment.h"

namespace Velmora::TestSupport {

// Records the file at `path` (the target's partial or installer path) as the updater's own,
// made for the target's release.
inline void RecordOwnFile(const UpdateManager::DownloadTarget& target, const boost::filesystem::path& path) {
    const std::optional<Platform::FileStatus> status = Platform::LookAt(path.string());
    ASSERT_TRUE(status) << path;
    UpdateManager::DownloadRecord record;
    record.folder = target.InstallerPath().parent_path().string();
    record.name = target.InstallerPath().filename().string();
    record.file = status->identity;
    record.release = target.Release();
    std::string error;
    ASSERT_TRUE(record.Save(target.RecordPath(), &error)) << error;
}

// Writes `content` at `path` as the updater's own file (mode 0600, as it makes them).
inline void WriteOwnFile(const UpdateManager::DownloadTarget& target, const boost::filesystem::path& path,
                         const std::string& content) {
    WriteFile(path, content);
    boost::filesystem::permissions(path, boost::filesystem::owner_read | boost::filesystem::owner_write);
    RecordOwnFile(target, path);
}

}  // namespace Velmora::TestSupport
