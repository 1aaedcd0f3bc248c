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

#include "download/DownloadRelease.h"
#include "download/DownloadTarget.h"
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
    // must match the release's (a mismatch runs nothing and removes both files where they are
    // ours: UpdateNeeded). Those bytes are then copied into a sealed file and hashed again on
    // the way (MakeSealedCopy): only the sealed copy is run or unpacked, and it becomes
    // verifiedFile (the base kept after a complete installation); a file changed since its
    // check is handled like a mismatch, a copy that cannot be made is Error. The bytes decide
    // between run and unpack: only a ZIP archive (a local header at offset 0 and an
    // end-of-directory record) whose confirm file or name says ".zip" is unpacked; a file named
    // ".zip" that is no ZIP archive fails. Any other failure ends in Error. Runs on the install
    // thread; blocks until the program exits.
    void Run();

    // Starts the installer at `path` ("/VERYSILENT" when silent, then the extra arguments split
    // at blanks), waits, clears the extra arguments. True exactly for exit code 0.
    bool RunInstaller(const std::string& path, bool silentRun);

    // installerPath + ".confirm".
    boost::filesystem::path ConfirmPath() const;

    // Writes the confirm file (size, checksum, extension, and sha256 when known) as a new file:
    // an entry already at its name (never one of ours: those go with their installer) is left
    // alone and the write fails. Size and digests come from verifiedFile when set, else from
    // the file at installerPath (an empty checksum is computed); an empty extension is taken from
    // the path. Throws the JSON writer's error when the file cannot be written.
    void WriteConfirmFile(const std::string& checksumText, const std::string& extensionText,
                          const std::string& sha256Text = std::string());

    // Sets state and bytesOnDisk from the versions and the download folder, where only the
    // updater's own files of this release count (Target().Inspect()). Throws
    // boost::bad_lexical_cast for an unreadable version.
    void UpdateStatus(const std::string& localVersion, const std::string& latestVersion);

    // This record's download: the installer path with its partial and confirm names, the
    // product's download record and the release.
    DownloadTarget Target() const;

    // Unpacks the ZIP archive at `path` (a regular file, not reached through a link) below
    // destinationDirectory when one is set; otherwise into a new folder the updater makes beside
    // the archive, named after it ("Product-2.0" for "Product-2.0.zip", or the first free of
    // "Product-2.0 (1)", ...), so that nothing of the user's there is replaced or changed; a
    // failure takes that folder away again. False when the archive does not open, is no ZIP
    // archive, holds no entry, exceeds the unpack limits or any entry was refused.
    bool UnpackArchive(const std::string& path);

    // Removes the installer file and then its confirm file, and a partial download, only where
    // they are the updater's own (Target().Remove(): nothing else is touched, a folder never).
    // Missing files are fine. False on the first failure, with the reason in `error` when given.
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
    // download completes, or by Run when it checked a file of an earlier run; dropped when the
    // download folder no longer holds a confirmed file); once Run has started the installation,
    // its sealed copy.
    std::shared_ptr<const VerifiedFile> verifiedFile;
    // Set by Run when the release was unpacked (a ZIP archive) rather than run as an installer.
    bool unpacked = false;
    // The release the installer belongs to, as the product description states it (set by the
    // update manager with sourceUrl). An installer whose digests differ from its stated ones is
    // never run; the size is not checked here (the server's length decided it at download).
    DownloadRelease release;
    // The product's download record: which files in the download folder are the updater's.
    std::string downloadRecord;

private:
    // The file at installerPath held open, once it matches its confirm file; null otherwise.
    std::shared_ptr<const VerifiedFile> OpenConfirmedFile() const;
    // Bytes that are not the checked ones never run: the files go where they are ours (a fresh
    // download replaces them), logged with `why`; UpdateNeeded.
    void DropUncheckedFile(const char* why);
    // Whether the file matches the release's expected digests.
    bool MatchesRelease(const VerifiedFile& file) const;
    bool UnpackArchive(const VerifiedFile& file, const boost::filesystem::path& archivePath);
    // The checked bytes are a ZIP archive.
    static bool IsZipArchive(const VerifiedFile& file);
    bool RunInstaller(const VerifiedFile& file, bool silentRun);
};

// Starts the uninstaller at `path` ("/VERYSILENT" when silent) and waits. True exactly for exit
// code 0.
bool RunUninstaller(const std::string& path, bool silent);

// The extension that decides how an installer file is installed: the "extension" member of
// path + ".confirm" when present and not empty, else the path's own extension (dot included).
std::string GetInstallerExtension(const boost::filesystem::path& path);

}  // namespace Velmora::UpdateManager
