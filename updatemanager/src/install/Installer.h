#pragma once
// One product's installation record: where its installer lies, what state the download folder
// gives it, and how the install thread runs it. Owned by the product record; the install queues
// hold plain pointers. Between the push onto the install thread's input queue and the pop from
// its output queue only the install thread touches it (installProgress excepted: atomic).

#include <atomic>
#include <boost/filesystem/path.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "download/VerifiedFile.h"
#include "release/ProductKey.h"
#include "release/ProductState.h"

namespace Velmora::UpdateManager {

class Installer {
public:
    Installer() = default;
    Installer(const Installer& other);
    Installer& operator=(const Installer& other);
    virtual ~Installer() = default;

    // Takes the product's identity and paths, then computes the state from the versions and the
    // download folder (UpdateStatus). Throws boost::bad_lexical_cast for an unreadable version.
    void Init(const ProductKey& productKey, const std::string& url, const boost::filesystem::path& installer,
              const boost::filesystem::path& uninstaller, std::int32_t initialState,
              const std::string& localVersion, const std::string& latestVersion);

    // The install step for state InstallInProgress: runs the installer or unpacks the archive and
    // sets the state. Installs only checked bytes: those of verifiedFile when set, else the file
    // at installerPath once its size and digests match its confirm file; either way its digests
    // must match the release's (a mismatch runs nothing and removes both files: UpdateNeeded).
    // Any other failure ends in Error. Runs on the install thread; blocks until the program exits.
    void Run();

    // Starts the installer at `path` ("/VERYSILENT" when silent, then the extra arguments split
    // at blanks), waits, clears the extra arguments. True exactly for exit code 0.
    bool RunInstaller(const std::string& path, bool silentRun);

    // installerPath + ".confirm".
    boost::filesystem::path ConfirmPath() const;

    // Writes the confirm file (size, checksum, extension, and sha256 when known) by replacing it,
    // never writing through a link. Size and digests come from verifiedFile when set, else from
    // the file at installerPath (an empty checksum is computed); an empty extension is taken from
    // the path. Throws the JSON writer's error when the file cannot be written.
    void WriteConfirmFile(const std::string& checksumText, const std::string& extensionText,
                          const std::string& sha256Text = std::string());

    // Sets state and bytesOnDisk from the versions and the download folder. Throws
    // boost::bad_lexical_cast for an unreadable version.
    void UpdateStatus(const std::string& localVersion, const std::string& latestVersion);

    // Unpacks the ZIP archive at `path` (a regular file, not reached through a link) below
    // destinationDirectory (or the archive's folder). False when the archive does not open, is
    // no ZIP archive, holds no entry, exceeds the unpack limits or any entry was refused.
    bool UnpackArchive(const std::string& path);

    // Removes the installer file and then its confirm file, each only when it is a regular file
    // (a folder is never removed). Missing files are fine. False on the first failure, with the
    // reason in `error` when given.
    bool DeleteFiles(std::string* error = nullptr) const;

    // Fields, in the record's order.
    bool initialised = false;
    ProductKey key;
    std::string sourceUrl;
    boost::filesystem::path installerPath;
    boost::filesystem::path uninstallerPath;
    std::int64_t bytesOnDisk = 0;
    // Atomic: the message thread polls it (to see "install complete" before the record comes
    // back) while the install thread sets the outcome.
    std::atomic<std::int32_t> state{ProductState::Unknown};
    bool silent = false;
    std::string extraArguments;
    std::string destinationDirectory;
    // -1.0 (no value yet) once an install has started; written by the install thread, read by
    // the window's thread.
    std::atomic<double> installProgress{0.0};
    // The checked download, held open since its check (set by the update manager when the
    // download completes; dropped when the download folder no longer holds a confirmed file).
    std::shared_ptr<const VerifiedFile> verifiedFile;
    // The release's digests of its installer (the product description's values; empty: not
    // stated). Set by the update manager; an installer that differs is never run. The size is
    // not among them: the server's length decides it, the description's only scales progress.
    std::string expectedChecksum;
    std::string expectedSha256;

private:
    // The file at installerPath held open, once it matches its confirm file; null otherwise.
    std::shared_ptr<const VerifiedFile> OpenConfirmedFile() const;
    // Whether the file matches the release's expected digests.
    bool MatchesRelease(const VerifiedFile& file) const;
    bool UnpackArchive(const VerifiedFile& file, const boost::filesystem::path& archivePath);
    bool RunInstaller(const VerifiedFile& file, bool silentRun);
};

// Starts the uninstaller at `path` ("/VERYSILENT" when silent) and waits. True exactly for exit
// code 0.
bool RunUninstaller(const std::string& path, bool silent);

// The extension that decides how an installer file is installed: the "extension" member of
// path + ".confirm" when present and not empty, else the path's own extension (dot included).
std::string GetInstallerExtension(const boost::filesystem::path& path);

}  // namespace Velmora::UpdateManager
