/*
 * Decides from version numbers and the files on disk what state a product's installer is in, then
 * runs or unpacks that installer. Init stores the paths and calls UpdateStatus, which compares
 * versions and checks the installer against the ".confirm" file beside it. WriteConfirmFile
 * produces that file, and GetInstallerExtension reads it again so that Run can choose between
 * UnpackArchive and RunInstaller. The outcome goes into `state`, which the status check also
 * reads, so its value before a call matters. Unpacking ends with a second pass over the archive
 * that restores Unix permissions.
 */
#include "Installer.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Zip/Decompress.h>
#include <Poco/Zip/ZipArchive.h>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <vector>

#include "FileChecksum.h"
#include "JsonReader.h"
#include "Version.h"
#include "common/Log.h"
#include "platform/Process.h"

namespace fs = boost::filesystem;

namespace Velmora::UpdateManager {
namespace {

// Running and unpacking log to the first channel, the status check to the second.
const char* const kInstallChannel = "install";
const char* const kManagerChannel = "update_manager";

std::string ErrorText(const std::exception& error) {
    // Poco's what() is only the class name; its display text carries the message.
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error)) return poco->displayText();
    return error.what();
}

// A run of spaces and tabs counts as one separator, so no part is empty: " /A  /B" gives "/A" and
// "/B".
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
    // The last part has no blank after it, so the loop has not stored it yet.
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// Each end is checked on its own and loses at most one quote. A lone quote becomes an empty
// string, which is why the second test checks for emptiness again.
std::string StripQuotes(std::string path) {
    if (!path.empty() && path.front() == '"') path.erase(0, 1);
    if (!path.empty() && path.back() == '"') path.pop_back();
    return path;
}

// Runs an installer or uninstaller the way a Windows child would see its command line: the
// quoted path, "/VERYSILENT" when silent, then the extra arguments (split at blanks for us).
bool StartAndWait(const std::string& path, bool silent, const std::string& extraArguments, const char* what,
                  bool makeExecutable) {
    VELMORA_LOG(kInstallChannel, LogInfo, "Open" << (silent ? " silent" : "") << " " << what << " " << path);

    // The quoted form only feeds the logged command line; the process gets the bare path and a
    // separate argument list. The path "/opt/a b" run silently is logged as "/opt/a b" /VERYSILENT
    // with the quotes kept.
    std::string quoted = path;
    if (quoted.empty() || quoted.front() != '"') quoted.insert(0, 1, '"');
    // An empty path is a single quote by now. The size test keeps that opening quote from passing
    // as the closing one.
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

    // The caller may pass a path that is already quoted, and the quotes are not part of the file
    // name.
    const std::string program = StripQuotes(path);
    std::string error;
    // Downloads arrive without an execute bit; without it the start would fail.
    if (makeExecutable && !Platform::AddOwnerExecutePermission(program, &error)) {
        // Only a warning: the start is still tried, and its own result decides.
        VELMORA_LOG(kInstallChannel, LogWarning, "Cannot make " << program << " executable: " << error);
    }
    int exitCode = -1;
    if (!Platform::RunProcessAndWait(program, arguments, exitCode, &error)) {
        VELMORA_LOG(kInstallChannel, LogError, error);
        return false;
    }
    VELMORA_LOG(kInstallChannel, LogInfo, what << " exit code " << exitCode);
    // Any exit code other than 0 counts as failure, just like a start that failed.
    return exitCode == 0;
}

// Builds the value from the highest byte down: the bytes 50 4B read as two give 0x4B, then 0x4B50.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
// bits. The caller must make sure that `at + bytes` lies within `data` and that `bytes` is at most
// 4.
std::uint32_t ReadLittle(const std::vector<char>& data, std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]);
    return value;
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t ReadLittle64(const std::vector<char>& data, std::size_t at) {
    return static_cast<std::uint64_t>(ReadLittle(data, at, 4)) | (static_cast<std::uint64_t>(ReadLittle(data, at + 4, 4)) << 32);
}

// The name is kept exactly as stored in the archive, because RestorePermissions looks it up in the
// extractor's mapping.
struct EntryMode {
    std::string name;
    std::uint32_t mode;  // Unix st_mode from the entry's external attributes
};

// Returns false on a short read; `out` has `size` bytes either way, with zeros where nothing was
// read.
bool ReadAt(std::ifstream& in, std::uint64_t offset, std::size_t size, std::vector<char>& out) {
    out.assign(size, 0);
    // An earlier read that hit the end leaves error flags set, and a seek on a failed stream does
    // nothing.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(out.data(), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in.gcount()) == size;
}

// The Unix modes of the archive's entries, read from its central directory (the extractor does
// not expose them). Entries made on other systems carry none and are left out. Any damage to the
// directory gives an empty list: the files then keep the extractor's default permissions.
std::vector<EntryMode> ReadUnixModes(const std::string& archivePath) {
    std::vector<EntryMode> modes;
    std::ifstream in(archivePath, std::ios::binary);
    if (!in) return modes;
    in.seekg(0, std::ios::end);
    const std::uint64_t fileSize = static_cast<std::uint64_t>(in.tellg());
    // The end record takes at least 22 bytes. This test also keeps the subtraction of 22 from the
    // tail size below from wrapping.
    if (fileSize < 22) return modes;

    // The end record may be followed by an archive comment of up to 65535 bytes, so the record
    // must start within this tail.
    const std::uint64_t tailSize = std::min<std::uint64_t>(fileSize, 65535 + 22);
    std::vector<char> tail;
    if (!ReadAt(in, fileSize - tailSize, static_cast<std::size_t>(tailSize), tail)) return modes;
    // Starts one past the last possible position because the loop steps down before it looks. For
    // a 22-byte file this is 1, and only position 0 is tested.
    std::size_t eocd = tail.size() - 22 + 1;
    do {
        --eocd;
        if (ReadLittle(tail, eocd, 4) == 0x06054b50) break;
    } while (eocd > 0);
    // The loop also stops at position 0 without a match, so the signature has to be tested again.
    if (ReadLittle(tail, eocd, 4) != 0x06054b50) return modes;

    std::uint64_t count = ReadLittle(tail, eocd + 10, 2);
    std::uint64_t directorySize = ReadLittle(tail, eocd + 12, 4);
    std::uint64_t directoryOffset = ReadLittle(tail, eocd + 16, 4);
    // Filled-up fields mean that the real values are in the Zip64 record. Its 20-byte locator sits
    // directly before the end record and holds the record's offset at byte 8; `eocd >= 20` keeps
    // that step back inside the buffer. Without a locator the short fields are taken literally, so
    // a count of 65535 stands.
    if ((count == 0xFFFF || directoryOffset == 0xFFFFFFFF || directorySize == 0xFFFFFFFF) && eocd >= 20 &&
        ReadLittle(tail, eocd - 20, 4) == 0x07064b50) {
        std::vector<char> record;
        if (!ReadAt(in, ReadLittle64(tail, eocd - 20 + 8), 56, record) || ReadLittle(record, 0, 4) != 0x06064b50) {
            return modes;
        }
        count = ReadLittle64(record, 32);
        directorySize = ReadLittle64(record, 40);
        directoryOffset = ReadLittle64(record, 48);
    }
    // Limits the buffer to 64 MiB before it is allocated, as the size comes from the file itself.
    if (directorySize > (64u << 20) || directoryOffset + directorySize > fileSize) return modes;

    std::vector<char> directory;
    if (!ReadAt(in, directoryOffset, static_cast<std::size_t>(directorySize), directory)) return modes;
    std::size_t at = 0;
    // 46 bytes is the fixed part of a directory header, so the fields read below lie inside the
    // buffer whatever `count` claims.
    for (std::uint64_t i = 0; i < count && at + 46 <= directory.size(); ++i) {
        // Modes gathered before a break are still returned.
        if (ReadLittle(directory, at, 4) != 0x02014b50) break;
        const std::uint32_t madeBy = ReadLittle(directory, at + 4, 2);
        const std::size_t nameLength = ReadLittle(directory, at + 28, 2);
        const std::size_t extraLength = ReadLittle(directory, at + 30, 2);
        const std::size_t commentLength = ReadLittle(directory, at + 32, 2);
        const std::uint32_t attributes = ReadLittle(directory, at + 38, 4);
        if (at + 46 + nameLength > directory.size()) break;
        const std::uint32_t unixHost = 3;
        // The high byte of `madeBy` names the system that wrote the entry, and the upper half of
        // the attributes holds the mode. Attributes of 0x81ED0000 give 0x81ED, which is octal
        // 0100755: a regular file with rwxr-xr-x.
        if ((madeBy >> 8) == unixHost && (attributes >> 16) != 0) {
            modes.push_back({std::string(directory.data() + at + 46, nameLength), attributes >> 16});
        }
        // The three variable fields follow the fixed part: a 5-byte name with no extra data or
        // comment puts the next header 51 bytes on.
        at += 46 + nameLength + extraLength + commentLength;
    }
    return modes;
}

// A relative name that stays below its folder (the only kind the extractor writes).
bool StaysBelow(const fs::path& relative) {
    // An empty name would mean the target folder itself, and a rooted one would replace the target
    // when joined to it.
    if (relative.empty() || relative.has_root_path()) return false;
    for (const auto& part : relative) {
        // Whole components are compared, so "..a" passes while "a/../b" is refused even though it
        // would end up below.
        if (part == "..") return false;
    }
    return true;
}

// Gives extracted files and folders the rwx bits their entries carry, as unzip does; never the
// set-user-id, set-group-id or sticky bits, and never through a symbolic link.
void RestorePermissions(const std::string& archivePath, const fs::path& target,
                        const Poco::Zip::Decompress::ZipMapping& mapping) {
    for (const auto& entry : ReadUnixModes(archivePath)) {
        const std::uint32_t type = entry.mode & 0170000;
        fs::path extracted;
        fs::file_type expected = fs::status_error;
        if (type == 0100000) {
            // An entry missing from the mapping has no extracted file to change. Folders take
            // their path from the raw entry name instead, which is why they need StaysBelow.
            const auto found = mapping.find(entry.name);
            if (found == mapping.end()) continue;
            extracted = target / found->second.toString(Poco::Path::PATH_UNIX);
            expected = fs::regular_file;
        } else if (type == 0040000) {
            const fs::path relative(entry.name);
            if (!StaysBelow(relative)) continue;
            extracted = target / relative;
            expected = fs::directory_file;
        } else {
            continue;  // symbolic links were written as plain files holding the target: keep defaults
        }
        boost::system::error_code ec;
        // symlink_status looks at the link itself, so a link at this path has neither expected
        // type and is skipped, as is a missing file.
        if (fs::symlink_status(extracted, ec).type() != expected || ec) continue;
        // A mode of 0104755 is applied as 0755.
        fs::permissions(extracted, static_cast<fs::perms>(entry.mode & 0777), ec);
        if (ec) {
            VELMORA_LOG(kInstallChannel, LogWarning,
                        "Cannot set permissions of " << extracted.string() << ": " << ec.message());
        }
    }
}

// Counts the entries the extractor refused (names leading outside the target, unreadable data).
struct RefusalCounter {
    int refused = 0;
    void OnError(const void*, std::pair<const Poco::Zip::ZipLocalFileHeader, const std::string>& info) {
        ++refused;
        VELMORA_LOG(kInstallChannel, LogError,
                    "Refused archive entry " << info.first.getFileName() << ": " << info.second);
    }
};

}  // namespace

// Copied by hand because the atomic members cannot be copied implicitly; they go through load(). A
// new field must be added here and in the assignment below.
Installer::Installer(const Installer& other)
    : initialised(other.initialised),
      key(other.key),
      sourceUrl(other.sourceUrl),
      installerPath(other.installerPath),
      uninstallerPath(other.uninstallerPath),
      bytesOnDisk(other.bytesOnDisk),
      state(other.state.load()),
      silent(other.silent),
      extraArguments(other.extraArguments),
      destinationDirectory(other.destinationDirectory),
      installProgress(other.installProgress.load()) {}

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
    return *this;
}

// The paths and the initial state must be set before UpdateStatus, which reads them:
// DownloadInProgress makes it return early, and DownloadInterrupted can survive it.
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
    // -1 stands for progress not known, as in a fresh ProductInfo.
    installProgress = -1.0;
    try {
        if (!fs::exists(installerPath)) {
            VELMORA_LOG(kInstallChannel, LogError, installerPath.string() << " does not exist");
            // A missing file means that it has to be fetched again, so this is not reported as
            // Error.
            state = ProductState::UpdateNeeded;
            return;
        }
        // Byte comparison on purpose: only the confirm file's ".zip" (or a lower-case name) unpacks.
        if (GetInstallerExtension(installerPath) == ".zip") {
            state = UnpackArchive(installerPath.string()) ? ProductState::InstallComplete : ProductState::Error;
        } else {
            state = RunInstaller(installerPath.string(), silent) ? ProductState::InstallComplete : ProductState::Error;
        }
    } catch (const std::exception& error) {
        VELMORA_LOG(kInstallChannel, LogError, "Failed to run installer: " << ErrorText(error));
    }
}

// The extra arguments serve one run only and are dropped whether it succeeds or not. They are
// passed by reference, so they must be cleared after the call.
bool Installer::RunInstaller(const std::string& path, bool silentRun) {
    const bool ok = StartAndWait(path, silentRun, extraArguments, "installer", true);
    extraArguments.clear();
    return ok;
}

// Passes no extra arguments and leaves the file's permissions alone, unlike RunInstaller.
bool RunUninstaller(const std::string& path, bool silent) {
    return StartAndWait(path, silent, std::string(), "uninstaller", false);
}

// The suffix is appended, not swapped in: "setup.exe" gives "setup.exe.confirm".
// GetInstallerExtension builds the same name itself, so the two must change together.
fs::path Installer::ConfirmPath() const {
    return fs::path(installerPath.string() + ".confirm");
}

// Call this once the installer is complete: the size is taken from the disk now, and UpdateStatus
// later accepts the file only if it still has that size. An empty checksum or extension is filled
// in from the installer file.
void Installer::WriteConfirmFile(const std::string& checksumText, const std::string& extensionText) {
    const std::int64_t size = GetFileSize(installerPath);
    const std::string checksum = checksumText.empty() ? ComputeFileChecksum(installerPath) : checksumText;
    const std::string extension = extensionText.empty() ? installerPath.extension().string() : extensionText;

    boost::property_tree::ptree tree;
    tree.put("size", std::to_string(size));
    tree.put("checksum", checksum);
    tree.put("extension", extension);
    boost::property_tree::write_json(ConfirmPath().string(), tree);
}

void Installer::UpdateStatus(const std::string& localVersion, const std::string& latestVersion) {
    bytesOnDisk = 0;
    // A running download keeps its state; only `bytesOnDisk` has been reset by then.
    if (state == ProductState::DownloadInProgress) return;

    const std::uint64_t local = ParseVersion(localVersion);
    const std::uint64_t latest = ParseVersion(latestVersion);
    // Tested before the comparison, since any local version would count as up to date against 0.
    if (latest == 0) {
        state = ProductState::Unknown;
        return;
    }
    if (local >= latest) {
        state = ProductState::UpToDate;
        return;
    }

    const fs::path confirmPath = ConfirmPath();
    bool installerExists = false;
    bool confirmExists = false;
    try {
        installerExists = fs::exists(installerPath);
        confirmExists = fs::exists(confirmPath);
    } catch (const fs::filesystem_error& error) {
        VELMORA_LOG(kManagerChannel, LogWarning, "Failed to check file existence. (" << error.what() << ")");
        // If only the second check threw, the installer is known to exist and is treated below as
        // a partial download.
        confirmExists = false;
    }
    if (!installerExists) {
        bytesOnDisk = 0;
        state = ProductState::UpdateNeeded;
        return;
    }

    if (confirmExists) {
        const std::int64_t actual = GetFileSize(installerPath);
        std::int64_t recorded = 0;
        std::ifstream confirm(confirmPath.string());
        if (!confirm.is_open()) {
            VELMORA_LOG(kManagerChannel, LogError, "Error reading confirm file " << confirmPath.string());
        } else {
            try {
                boost::property_tree::ptree tree;
                ReadJson(confirm, tree);
                // A missing or non-numeric size becomes 0, the same value that a failed read
                // leaves.
                recorded = tree.get_optional<std::int64_t>("size").value_or(0);
            } catch (const std::exception& error) {
                // A parse error, or a read error (the stream library throws for a folder).
                VELMORA_LOG(kManagerChannel, LogError,
                            "Error reading confirm file " << confirmPath.string() << "(" << error.what() << ")");
            }
        }
        // The test for 0 keeps an empty installer from matching an unreadable confirm file. With
        // 1000 recorded and 600 on disk, the confirm file is removed and the state becomes
        // DownloadPaused with 600 bytes, or stays DownloadInterrupted.
        if (actual != 0 && recorded == actual) {
            state = ProductState::InstallerAvailable;
            return;
        }
        std::string error;
        if (!RemoveRegularFile(confirmPath, &error)) {
            VELMORA_LOG(kManagerChannel, LogError, "Failed to remove " << confirmPath.string() << "(" << error << ")");
        }
    }

    bytesOnDisk = GetFileSize(installerPath);
    if (state != ProductState::DownloadInterrupted) state = ProductState::DownloadPaused;
}

// The extension recorded in the confirm file wins over the one in the name: "setup.bin" with
// ".zip" recorded gives ".zip". A missing, unparsable or empty record falls back to the file's own
// extension.
std::string GetInstallerExtension(const fs::path& path) {
    const std::string own = path.extension().string();
    std::ifstream confirm(path.string() + ".confirm");
    if (!confirm.is_open()) return own;
    try {
        boost::property_tree::ptree tree;
        ReadJson(confirm, tree);
        const std::string extension = tree.get<std::string>("extension", "");
        return extension.empty() ? own : extension;
    } catch (const std::exception&) {
        return own;
    }
}

bool Installer::UnpackArchive(const std::string& path) {
    // Without a destination the archive unpacks into its own folder. A bare file name has an empty
    // parent, which becomes "." below.
    const fs::path target = destinationDirectory.empty() ? fs::path(path).parent_path() : fs::path(destinationDirectory);
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;

    Poco::Path outputDir(target.empty() ? std::string(".") : target.string());
    // Makes the last component count as a folder; Poco would otherwise take it for a file name.
    outputDir.makeDirectory();
    Poco::Zip::Decompress extractor(in, outputDir, false, false);
    // The extractor skips entries whose names lead outside the target with only this
    // notification; without it a partial install would count as complete.
    RefusalCounter counter;
    extractor.EError += Poco::delegate(&counter, &RefusalCounter::OnError);
    extractor.decompressAllFiles();
    // The delegate points at the local counter, which is destroyed before the extractor, so it is
    // detached first.
    extractor.EError -= Poco::delegate(&counter, &RefusalCounter::OnError);

    // Done after all entries are written, so a folder whose mode forbids writing cannot block its
    // own contents.
    RestorePermissions(path, target.empty() ? fs::path(".") : target, extractor.mapping());
    // One refusal makes the result false and Run reports Error, although the other entries stay on
    // disk.
    return counter.refused == 0;
}

// Stops at the first failure: if the installer cannot be removed, its confirm file is left in
// place too.
bool Installer::DeleteFiles(std::string* error) const {
    return RemoveRegularFile(installerPath, error) && RemoveRegularFile(ConfirmPath(), error);
}

}  // namespace Velmora::UpdateManager
