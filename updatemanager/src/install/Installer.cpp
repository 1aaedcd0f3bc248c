#include "install/Installer.h"

#include <Poco/Exception.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <fstream>
#include <functional>
#include <system_error>
#include <vector>

#include "common/Exception.h"
#include "common/Log.h"
#include "common/PathText.h"
#include "download/DownloadName.h"
#include "download/FileChecksum.h"
#include "install/ConfirmFile.h"
#include "install/SealedCopy.h"
#include "install/ZipExtractor.h"
#include "platform/ConfinedFolder.h"
#include "platform/FileAccess.h"
#include "platform/Process.h"
#include "release/Version.h"

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager {
namespace {

const char* const kInstallChannel = "install";
const char* const kManagerChannel = "update_manager";

std::vector<std::string> SplitAtBlanks(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == ' ' || c == '\t') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// Starts the program with its argument list and waits: true when it ran to an exit, with the
// exit code.
using Starter = std::function<bool(const std::vector<std::string>& arguments, int& exitCode, std::string& error)>;

// Runs an installer or uninstaller the way a Windows child would see its command line: the
// quoted path, "/VERYSILENT" when silent, then the extra arguments (split at blanks for us).
bool StartAndWait(const std::string& path, bool silent, const std::string& extraArguments, const char* what,
                  const Starter& start) {
    VELMORA_LOG(kInstallChannel, LogInfo, "Open" << (silent ? " silent" : "") << " " << what << " " << path);

    std::string quoted = path;
    if (quoted.empty() || quoted.front() != '"') quoted.insert(0, 1, '"');
    if (quoted.size() < 2 || quoted.back() != '"') quoted += '"';
    std::string commandLine = quoted;
    std::vector<std::string> arguments;
    if (silent) {
        commandLine += " /VERYSILENT";
        arguments.emplace_back("/VERYSILENT");
    }
    if (!extraArguments.empty()) {
        commandLine += " " + extraArguments;
        for (auto& part : SplitAtBlanks(extraArguments)) arguments.push_back(std::move(part));
    }
    VELMORA_LOG(kInstallChannel, LogDebug, "Command line: " << commandLine);

    int exitCode = -1;
    std::string error;
    if (!start(arguments, exitCode, error)) {
        VELMORA_LOG(kInstallChannel, LogError, error);
        return false;
    }
    VELMORA_LOG(kInstallChannel, LogInfo, what << " exit code " << exitCode);
    return exitCode == 0;
}

// A program started by its path (the uninstaller, and direct installer runs).
Starter PathStarter(const std::string& path, bool makeExecutable) {
    return [program = UnquotePath(path), makeExecutable](const std::vector<std::string>& arguments, int& exitCode,
                                                         std::string& error) {
        // Downloads arrive without an execute bit; without it the start would fail.
        if (makeExecutable && !Platform::AddOwnerExecutePermission(program, &error)) {
            VELMORA_LOG(kInstallChannel, LogWarning, "Cannot make " << program << " executable: " << error);
        }
        return Platform::RunProcessAndWait(program, arguments, exitCode, &error);
    };
}

// Hexadecimal digests compare without regard to case (servers write either).
bool SameDigest(const std::string& a, const std::string& b) {
    return boost::algorithm::iequals(a, b);
}

}  // namespace

// One list of fields to copy: the atomic members rule out the defaulted copy.
Installer::Installer(const Installer& other) { *this = other; }

Installer& Installer::operator=(const Installer& other) {
    if (this == &other) return *this;
    initialised = other.initialised;
    key = other.key;
    sourceUrl = other.sourceUrl;
    installerPath = other.installerPath;
    uninstallerPath = other.uninstallerPath;
    bytesOnDisk = other.bytesOnDisk;
    state = other.state.load();
    silent = other.silent;
    extraArguments = other.extraArguments;
    destinationDirectory = other.destinationDirectory;
    installProgress = other.installProgress.load();
    verifiedFile = other.verifiedFile;
    unpacked = other.unpacked;
    release = other.release;
    downloadRecord = other.downloadRecord;
    return *this;
}

void Installer::Init(const ProductKey& productKey, const std::string& url, const fs::path& installer,
                     const fs::path& uninstaller, std::int32_t initialState, const std::string& localVersion,
                     const std::string& latestVersion) {
    key = productKey;
    sourceUrl = url;
    installerPath = installer;
    uninstallerPath = uninstaller;
    state = initialState;
    bytesOnDisk = 0;
    UpdateStatus(localVersion, latestVersion);
    initialised = true;
}

void Installer::Run() {
    VELMORA_LOG(kInstallChannel, LogInfo, "Run " << installerPath.string() << " " << extraArguments);
    installProgress = -1.0;
    try {
        if (!fs::exists(installerPath)) {
            VELMORA_LOG(kInstallChannel, LogError, installerPath.string() << " does not exist");
            state = ProductState::UpdateNeeded;
            return;
        }
        std::shared_ptr<const VerifiedFile> file = verifiedFile ? verifiedFile : OpenConfirmedFile();
        if (!file || !MatchesRelease(*file)) {
            // Not the bytes that were checked (a file planted or swapped in the Downloads
            // folder, or another release): it never runs, and a fresh download replaces it.
            return DropUncheckedFile("does not match its confirm file or the release");
        }
        // From here on only a sealed copy is used: a program that still holds the Downloads file
        // open for writing can change neither what runs or is unpacked nor the base kept later.
        std::shared_ptr<const VerifiedFile> sealed = file;
        std::string copyError;
        const SealedCopyOutcome copied = file->Sealed() ? SealedCopyOutcome::Made
                                                        : MakeSealedCopy(*file, installerPath.parent_path().string(),
                                                                         sealed, copyError);
        if (copied == SealedCopyOutcome::Changed) return DropUncheckedFile("was changed after its check");
        if (copied == SealedCopyOutcome::Failed) {
            VELMORA_LOG(kInstallChannel, LogError, "Cannot copy " << installerPath.string() << " to install it: " << copyError);
            state = ProductState::Error;
            return;
        }
        file = sealed;
        // Kept with the record (before the state says the install ended): after a complete
        // installation the checked bytes become the base of delta updates.
        verifiedFile = file;
        // What was checked decides, not unsigned text alone: a Content-Disposition name can put
        // ".zip" into the confirm file of a genuine installer. Byte comparisons on purpose: only
        // the confirm file's ".zip" (or a lower-case name) unpacks.
        const bool zipBytes = IsZipArchive(*file);
        unpacked = zipBytes && GetInstallerExtension(installerPath) == ".zip";
        if (unpacked) {
            state = UnpackArchive(*file, installerPath) ? ProductState::InstallComplete : ProductState::Error;
        } else if (installerPath.extension() == ".zip") {
            VELMORA_LOG(kInstallChannel, LogError, installerPath.string() << " is no ZIP archive");
            state = ProductState::Error;
        } else {
            state = RunInstaller(*file, silent) ? ProductState::InstallComplete : ProductState::Error;
        }
    } catch (const std::exception& error) {
        // Whatever stopped the install, it did not complete: the window offers the interactive run.
        VELMORA_LOG(kInstallChannel, LogError, "Failed to run installer: " << ErrorText(error));
        state = ProductState::Error;
    }
}

void Installer::DropUncheckedFile(const char* why) {
    VELMORA_LOG(kInstallChannel, LogError, installerPath.string() << " " << why << "; removed");
    verifiedFile.reset();
    std::string error;
    if (!DeleteFiles(&error)) VELMORA_LOG(kInstallChannel, LogError, "Failed to remove it: " << error);
    state = ProductState::UpdateNeeded;
}

std::shared_ptr<const VerifiedFile> Installer::OpenConfirmedFile() const {
    ConfirmFile confirm;
    {
        std::ifstream in(ConfirmPath().string());
        if (!in.is_open()) return nullptr;
        try {
            confirm = ConfirmFile::Parse(in);
        } catch (const std::exception&) {
            return nullptr;
        }
    }
    std::int64_t size = 0;
    std::string error;
    Platform::FileHandle opened = Platform::OpenRegularFile(installerPath.string(), size, &error);
    if (!opened.IsOpen()) {
        VELMORA_LOG(kInstallChannel, LogError, "Cannot open installer: " << error);
        return nullptr;
    }
    std::string md5;
    std::string sha256;
    const bool withSha256 = !confirm.sha256.empty() || !release.sha256.empty();
    if (!ComputeDescriptorDigests(opened, size, &md5, withSha256 ? &sha256 : nullptr)) return nullptr;
    auto file = std::make_shared<const VerifiedFile>(std::move(opened), size, md5, sha256);
    // A confirm file that does not state the digest confirms nothing.
    if (size == 0 || confirm.size != size || confirm.checksum.empty() || !SameDigest(confirm.checksum, md5) ||
        (!confirm.sha256.empty() && !SameDigest(confirm.sha256, sha256))) {
        return nullptr;
    }
    return file;
}

bool Installer::MatchesRelease(const VerifiedFile& file) const {
    if (!release.checksum.empty() && !SameDigest(release.checksum, file.Md5())) return false;
    if (!release.sha256.empty() && !SameDigest(release.sha256, file.Sha256())) return false;
    return true;
}

bool Installer::IsZipArchive(const VerifiedFile& file) {
    const Platform::FileHandle& opened = file.File();
    return LooksLikeZip(
        [&opened](std::uint64_t offset, char* buffer, std::size_t size) {
            return opened.ReadAt(offset, buffer, size) == static_cast<std::int64_t>(size);
        },
        static_cast<std::uint64_t>(file.Size()));
}

bool Installer::RunInstaller(const std::string& path, bool silentRun) {
    const bool ok = StartAndWait(path, silentRun, extraArguments, "installer", PathStarter(path, true));
    extraArguments.clear();
    return ok;
}

bool Installer::RunInstaller(const VerifiedFile& file, bool silentRun) {
    const std::string path = installerPath.string();
    const Starter start = [&file, &path](const std::vector<std::string>& arguments, int& exitCode, std::string& error) {
        return Platform::RunFileAndWait(file.File(), path, arguments, exitCode, &error);
    };
    const bool ok = StartAndWait(path, silentRun, extraArguments, "installer", start);
    extraArguments.clear();
    return ok;
}

bool RunUninstaller(const std::string& path, bool silent) {
    return StartAndWait(path, silent, std::string(), "uninstaller", PathStarter(path, false));
}

fs::path Installer::ConfirmPath() const { return Target().ConfirmPath(); }

void Installer::WriteConfirmFile(const std::string& checksumText, const std::string& extensionText,
                                 const std::string& sha256Text) {
    ConfirmFile confirm;
    confirm.size = verifiedFile ? verifiedFile->Size() : GetFileSize(installerPath);
    confirm.checksum = !checksumText.empty()  ? checksumText
                       : verifiedFile        ? verifiedFile->Md5()
                                             : ComputeFileChecksum(installerPath);
    confirm.extension = extensionText.empty() ? installerPath.extension().string() : extensionText;
    confirm.sha256 = !sha256Text.empty() ? sha256Text : verifiedFile ? verifiedFile->Sha256() : std::string();
    confirm.Write(ConfirmPath().string());
}

void Installer::UpdateStatus(const std::string& localVersion, const std::string& latestVersion) {
    bytesOnDisk = 0;
    if (state == ProductState::DownloadInProgress) return;

    const std::uint64_t local = ParseVersion(localVersion);
    const std::uint64_t latest = ParseVersion(latestVersion);
    if (latest == 0) {
        state = ProductState::Unknown;
        return;
    }
    if (local >= latest) {
        state = ProductState::UpToDate;
        return;
    }

    DownloadTarget::OnDisk found;
    try {
        found = Target().Inspect();
    } catch (const std::system_error& error) {
        VELMORA_LOG(kManagerChannel, LogWarning, "Failed to check file existence. (" << error.what() << ")");
    }
    if (found.found == DownloadTarget::Found::Nothing) {
        // Nothing of ours for this release (a file of someone else's at the name does not count).
        verifiedFile.reset();
        state = ProductState::UpdateNeeded;
        return;
    }

    if (found.found == DownloadTarget::Found::Installer) {
        const fs::path confirmPath = ConfirmPath();
        std::int64_t recorded = 0;
        {
            // Closed again before anything below may remove it (an open file cannot be removed on
            // Windows).
            std::ifstream confirm(confirmPath.string());
            if (!confirm.is_open()) {
                VELMORA_LOG(kManagerChannel, LogError, "Error reading confirm file " << confirmPath.string());
            } else {
                try {
                    recorded = ConfirmFile::Parse(confirm).size;
                } catch (const std::exception& error) {
                    // A parse error, or a read error (the stream library throws for a folder).
                    VELMORA_LOG(kManagerChannel, LogError,
                                "Error reading confirm file " << confirmPath.string() << " (" << error.what() << ")");
                }
            }
        }
        if (found.size != 0 && recorded == found.size) {
            state = ProductState::InstallerAvailable;
            return;
        }
        // The installer without a confirm file that vouches for it is a download to do again
        // (it lies under its final name, so nothing of it is resumed).
        std::string error;
        if (!RemoveRegularFile(confirmPath, &error)) {
            VELMORA_LOG(kManagerChannel, LogError, "Failed to remove " << confirmPath.string() << " (" << error << ")");
        }
        found.size = 0;
    }

    // A partial download of ours: whatever was checked before is gone.
    verifiedFile.reset();
    bytesOnDisk = found.size;
    if (state != ProductState::DownloadInterrupted) state = ProductState::DownloadPaused;
}

std::string GetInstallerExtension(const fs::path& path) {
    const std::string own = path.extension().string();
    std::ifstream confirm(path.string() + ".confirm");
    if (!confirm.is_open()) return own;
    try {
        const std::string extension = ConfirmFile::Parse(confirm).extension;
        return extension.empty() ? own : extension;
    } catch (const std::exception&) {
        return own;
    }
}

bool Installer::UnpackArchive(const std::string& path) {
    std::int64_t size = 0;
    std::string error;
    Platform::FileHandle opened = Platform::OpenRegularFile(path, size, &error);
    if (!opened.IsOpen()) {
        VELMORA_LOG(kInstallChannel, LogError, "Cannot open archive: " << error);
        return false;
    }
    const VerifiedFile file(std::move(opened), size, std::string(), std::string());
    return UnpackArchive(file, fs::path(path));
}

bool Installer::UnpackArchive(const VerifiedFile& file, const fs::path& archivePath) {
    const Platform::FileHandle& opened = file.File();
    const ZipReader read = [&opened](std::uint64_t offset, char* buffer, std::size_t size) {
        return opened.ReadAt(offset, buffer, size) == static_cast<std::int64_t>(size);
    };
    const auto size = static_cast<std::uint64_t>(file.Size());
    // A folder the caller named is theirs to have unpacked into, as it is.
    if (!destinationDirectory.empty()) return ExtractZip(read, size, destinationDirectory);

    // Beside the archive, the files of others are never touched: the release goes into a new
    // folder of its own, named after the archive ("Product-2.0", else "Product-2.0 (1)", ...).
    std::string parent = archivePath.parent_path().string();
    if (parent.empty()) parent = ".";
    const std::string name = DownloadName::UnpackFolder(archivePath.filename().string());
    std::unique_ptr<Platform::ConfinedFolder> folder;
    std::string chosen;
    std::string why;
    for (int number = 0; !folder && number <= DownloadName::kMaxNumber; ++number) {
        chosen = number == 0 ? name : DownloadName::NumberedFolder(name, number);
        bool taken = false;
        folder = Platform::ConfinedFolder::MakeNew(parent, chosen, taken, &why);
        if (!folder && !taken) break;
    }
    if (!folder) {
        VELMORA_LOG(kInstallChannel, LogError, "Cannot make a folder to unpack " << archivePath.string() << " into: " << why);
        return false;
    }
    const fs::path target = fs::path(parent) / chosen;
    if (!ExtractZip(read, size, *folder)) {
        // Half a release must not look like one: what was unpacked goes again.
        folder->RemoveMade();
        return false;
    }
    VELMORA_LOG(kInstallChannel, LogInfo, "Unpacked " << archivePath.string() << " into " << target.string());
    return true;
}

bool Installer::DeleteFiles(std::string* error) const { return Target().Remove(error); }

DownloadTarget Installer::Target() const { return DownloadTarget(installerPath, downloadRecord, release); }

}  // namespace Velmora::UpdateManager
