// Fuzz target: the confirm file beside a downloaded installer. The input is written as
// "Setup.exe.confirm" next to a small "Setup.exe" that the updater's record names as its own; the
// installer record then computes its state from the download folder (Installer::UpdateStatus) and
// the install step's extension choice reads the same file (GetInstallerExtension). Besides
// sanitizer findings, the target aborts when the record calls the installer complete without a
// confirm file that states its exact size.

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "FuzzSupport.h"
#include "download/DownloadRecord.h"
#include "install/ConfirmFile.h"
#include "install/Installer.h"
#include "release/ProductState.h"

namespace fs = boost::filesystem;
using Velmora::UpdateManager::Installer;
using Velmora::UpdateManager::ProductState;

namespace {

constexpr std::int64_t kInstallerSize = 1234;

fs::path& InstallerPath() {
    static fs::path path;
    return path;
}

std::string RecordPath() { return (InstallerPath().parent_path().parent_path() / "download-record.json").string(); }

[[noreturn]] void Violated(const char* what) {
    std::fprintf(stderr, "confirm_file: %s\n", what);
    std::abort();
}

// The "size" the confirm file states, read by the one confirm-file reader; nothing when
// unreadable.
boost::optional<std::int64_t> StatedSize(const std::uint8_t* data, std::size_t size) {
    try {
        std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
        return Velmora::UpdateManager::ConfirmFile::Parse(in).size;
    } catch (const std::exception&) {
        return boost::none;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const fs::path folder = Velmora::Fuzz::PrepareEnvironment() / "home" / "Downloads";
    InstallerPath() = folder / "Setup.exe";
    const std::string content(static_cast<std::size_t>(kInstallerSize), 'M');
    Velmora::Fuzz::WriteWholeFile(InstallerPath(), reinterpret_cast<const std::uint8_t*>(content.data()),
                                  content.size());
    // The installer is the updater's own (of the release an empty one stands for).
    Velmora::UpdateManager::DownloadRecord record;
    record.folder = InstallerPath().parent_path().string();
    record.name = InstallerPath().filename().string();
    record.file = Velmora::Platform::LookAt(InstallerPath().string())->identity;
    if (!record.Save(RecordPath())) Violated("cannot record the installer");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Installer installer;
    installer.key = {"ABC-123", "soft"};
    installer.installerPath = InstallerPath();
    installer.downloadRecord = RecordPath();
    const fs::path confirmPath = installer.ConfirmPath();
    Velmora::Fuzz::WriteWholeFile(confirmPath, data, size);

    installer.UpdateStatus("0.0", "1.6.2.852");
    const bool confirmKept = fs::exists(confirmPath);
    if (installer.state.load() == ProductState::InstallerAvailable) {
        const auto stated = StatedSize(data, size);
        if (!stated || *stated != kInstallerSize) Violated("installer available without a matching size");
        if (!confirmKept) Violated("installer available but the confirm file is gone");
    } else {
        // Downloaded again from its first byte: nothing of a file under its final name is resumed.
        if (installer.state.load() != ProductState::DownloadPaused) Violated("unexpected state");
        if (confirmKept) Violated("stale confirm file kept");
        if (installer.bytesOnDisk != 0) Violated("wrong bytes on disk");
        if (!fs::exists(InstallerPath())) Violated("the installer was removed");
        // The record removed it; the extension reader sees the same text again.
        Velmora::Fuzz::WriteWholeFile(confirmPath, data, size);
    }

    if (Velmora::UpdateManager::GetInstallerExtension(installer.installerPath).empty()) {
        Violated("empty installer extension");
    }
    return 0;
}
