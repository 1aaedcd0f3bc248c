// The platform layer on Windows, against the real system (run under Wine here): known folders with
// characters outside any ANSI code page, the registry's two views, a version resource built into a
// program, links planted at a download's name, renames that must not replace, a mapped file cut
// short, arguments that cross a command line, and installers run from the checked bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/filesystem.hpp>
#include <chrono>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "platform/ConfinedFolder.h"
#include "platform/Console.h"
#include "platform/Display.h"
#include "platform/FileAccess.h"
#include "platform/FileHandle.h"
#include "platform/FileMapping.h"
#include "platform/FileVersion.h"
#include "platform/InstanceLock.h"
#include "platform/KnownFolders.h"
#include "platform/MappedFileGuard.h"
#include "platform/MessageCatalog.h"
#include "platform/OsVersion.h"
#include "platform/PeriodicTimer.h"
#include "platform/PrivateFile.h"
#include "platform/Process.h"
#include "platform/ProcessInfo.h"
#include "platform/ProductProcess.h"
#include "platform/Registry.h"
#include "platform/SealedFile.h"
#include "platform/SecureFile.h"
#include "platform/SocketDeadline.h"
#include "platform/SystemFonts.h"
#include "platform/WakeSignal.h"
#include "platform/Win32_windows.h"

#include <winsock2.h>

#include <shlobj.h>
#include <winioctl.h>

namespace fs = boost::filesystem;
namespace Platform = Velmora::Platform;
using Platform::Narrow;
using Platform::Widen;

namespace {

// A name no ANSI code page holds whole: Latin, Cyrillic, CJK and a character beyond the BMP.
const std::string kForeign = "D\xC3\xB6wnl\xD0\xBE\xD0\xB0\xD0\xB4 \xE4\xB8\x8B\xE8\xBD\xBD \xF0\x9F\x93\xA6";

// A fresh folder below the system's temporary folder, removed with the object. Its path is UTF-8,
// as the platform layer takes paths.
class TempFolder {
public:
    // GetTempPathW ends its answer with a backslash, so the name is appended directly.
    // CreateDirectoryW fails on a name that exists, so a clash of random numbers is reported
    // rather than an old folder being reused. The suffix lets a test put foreign characters into
    // the path.
    explicit TempFolder(const std::string& suffix = std::string()) {
        wchar_t base[MAX_PATH + 1] = {};
        ::GetTempPathW(MAX_PATH + 1, base);
        std::random_device random;
        m_path = Narrow(std::wstring(base)) + "velmora-" + std::to_string(random()) + suffix;
        EXPECT_TRUE(::CreateDirectoryW(Widen(m_path).c_str(), nullptr)) << m_path;
    }
    // The overload with an error code is used because a destructor must not throw. A file that is
    // still held open may stay behind, so handles should be declared after the folder and thus
    // close before it goes.
    ~TempFolder() {
        boost::system::error_code ignored;
        fs::remove_all(fs::path(Widen(m_path)), ignored);
    }
    const std::string& Str() const { return m_path; }
    // The name may span several levels, such as "de\\LC_MESSAGES"; nothing is created here, the
    // text is only joined.
    std::string operator/(const std::string& name) const { return m_path + "\\" + name; }

private:
    std::string m_path;
};

// CREATE_ALWAYS empties a file that is already there. A failed ASSERT leaves this helper only, not
// the test that called it, so the caller goes on with the failure recorded.
void WriteFile(const std::string& path, const std::string& content) {
    const Platform::FileHandle file(Platform::AsNative(::CreateFileW(
        Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)));
    ASSERT_TRUE(file.IsOpen()) << path;
    ASSERT_TRUE(file.WriteAt(0, content.data(), content.size())) << path;
}

// Sharing read, write and delete lets this open succeed while a test still holds its own writing
// handle on the file, provided that handle shares reading. A file that cannot be opened gives
// "<missing>", which an empty file could not be confused with in a failed comparison.
std::string ReadFile(const std::string& path) {
    std::int64_t size = 0;
    const Platform::FileHandle file(Platform::AsNative(::CreateFileW(
        Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
    if (!file.IsOpen()) return "<missing>";
    size = file.Size();
    std::string content(static_cast<std::size_t>(size), '\0');
    file.ReadAt(0, content.data(), content.size());
    return content;
}

// True for folders as well as files. For a link the attributes are those of the link itself, so a
// link whose target is gone still exists here.
bool Exists(const std::string& path) { return ::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Runs a Windows program of the prefix (reg.exe, cmd.exe) and answers its exit code.
int RunSystemProgram(const std::string& name, const std::vector<std::string>& arguments) {
    wchar_t system[MAX_PATH + 1] = {};
    ::GetSystemDirectoryW(system, MAX_PATH + 1);
    // Starting from -1 keeps a run that never set the code from looking like success.
    int exitCode = -1;
    std::string error;
    EXPECT_TRUE(Platform::RunProcessAndWait(Narrow(std::wstring(system)) + "\\" + name, arguments, exitCode, &error))
        << error;
    return exitCode;
}

// The path of a program built beside this test (same folder).
std::string BesideThisTest(const std::string& name) {
    wchar_t self[MAX_PATH + 1] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    const std::string path = Narrow(std::wstring(self));
    // Adding one keeps the separator in the folder part. Without a separator npos + 1 wraps to 0,
    // and the bare name is returned.
    return path.substr(0, path.find_last_of("\\/") + 1) + name;
}

// Plants a symbolic link at `link` to `target` (a file); false when the system cannot make one.
bool PlantFileLink(const std::string& link, const std::string& target) {
    // Without the directory flag this makes a link of the file kind only. The unprivileged flag
    // lets an ordinary user create it where the system is set up to allow that.
    return ::CreateSymbolicLinkW(Widen(link).c_str(), Widen(target).c_str(),
                                 SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
}

// Plants a junction at `link` (made as an empty folder) to the folder `target`; false when the
// file system takes none.
bool PlantJunction(const std::string& link, const std::string& target) {
    // The junction is made in two steps: an empty folder first, then mount point data written onto
    // it through a handle. A folder can be opened only with FILE_FLAG_BACKUP_SEMANTICS, and
    // FILE_FLAG_OPEN_REPARSE_POINT makes the handle mean the folder itself rather than what it
    // leads to.
    if (!::CreateDirectoryW(Widen(link).c_str(), nullptr)) return false;
    const HANDLE folder = ::CreateFileW(Widen(link).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return false;
    // REPARSE_DATA_BUFFER of a mount point: the substitute name "\??\C:\..." then the print name.
    const std::wstring substitute = L"\\??\\" + Widen(target);
    const std::wstring print = Widen(target);
    // Eight bytes of header, eight for the four offset and length fields, then both names with
    // their closing NULs. For the target "C:\t" the names have 8 and 4 characters, so the buffer
    // is 16 + (8 + 4 + 2) * 2 = 44 bytes.
    std::vector<unsigned char> buffer(8 + 8 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
    // Stores the low byte first, as the structure wants it. The value has to fit in 16 bits, as
    // higher bits would be lost.
    auto put16 = [&buffer](std::size_t at, std::size_t value) {
        buffer[at] = static_cast<unsigned char>(value & 0xFF);
        buffer[at + 1] = static_cast<unsigned char>(value >> 8);
    };
    const std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(buffer.data(), &tag, 4);
    // The data length leaves out the eight header bytes: 36 for the 44-byte example. Bytes 6 and 7
    // are reserved and stay zero from the vector's construction.
    put16(4, buffer.size() - 8);
    put16(8, 0);
    put16(10, substitute.size() * sizeof(wchar_t));
    // Offsets count from the start of the names at byte 16, and lengths leave out the NUL. In the
    // example the first name has offset 0 and length 16, the second offset 18 and length 8. The
    // copies below must agree with these numbers.
    put16(12, (substitute.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
    std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
                (print.size() + 1) * sizeof(wchar_t));
    // DeviceIoControl requires somewhere to put the returned count when no OVERLAPPED is passed,
    // even though nothing comes back here.
    DWORD returned = 0;
    const bool made = ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(),
                                        static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr) != 0;
    ::CloseHandle(folder);
    // The handle has to be closed first, or the folder would linger. Removing it frees the name,
    // so a caller does not mistake a plain folder for a junction.
    if (!made) ::RemoveDirectoryW(Widen(link).c_str());
    return made;
}

// Wine's ntdll exports this function and Windows' own does not.
bool RunsUnderWine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The host's path of a path of the prefix's Z: drive (Wine's view of the host's root).
std::string HostPath(const std::string& path) {
    // The path is made absolute first, since the host's shell does not share this process's
    // current folder.
    wchar_t full[MAX_PATH * 2] = {};
    ::GetFullPathNameW(Widen(path).c_str(), MAX_PATH * 2, full, nullptr);
    char* host = nullptr;
    using ToUnix = char* (*)(const wchar_t*);
    const auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    // Outside Wine the function is not found and the answer is an empty string. The text is
    // allocated on the process heap, so it is copied into the result before HeapFree releases it.
    if (toUnix != nullptr) host = toUnix(full);
    const std::string result = host != nullptr ? host : std::string();
    if (host != nullptr) ::HeapFree(::GetProcessHeap(), 0, host);
    return result;
}

// Runs `command` in the host's shell under Wine (which starts the host's programs too, but gives
// no handle to wait on): true once it has succeeded, as a file it then makes shows (within 30 s).
bool RunOnHost(const std::string& command) {
    // Numbers the markers, so that each command waits for a name of its own.
    static int count = 0;
    const TempFolder* const markers = new TempFolder();  // kept to the end of the run
    const std::string done = *markers / ("done-" + std::to_string(++count));
    // The command travels inside double quotes and the paths inside single quotes, so callers must
    // not use double quotes in a command. The "&&" makes the marker appear only if the command
    // succeeded. CreateProcessW may write into its command line, which is why the line is a
    // modifiable string.
    std::wstring line = L"/bin/sh -c \"" + Widen(command + " && touch '" + HostPath(done) + "'") + L"\"";
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &start,
                          &process)) {
        return false;
    }
    // A command that fails is seen only by its marker not coming: 3000 looks 10 ms apart pass
    // before the answer is false.
    for (int waited = 0; waited < 3000; ++waited) {
        if (Exists(done)) return true;
        ::Sleep(10);
    }
    return false;
}

// A symbolic link made by the host at `link` (its Wine path) to `target`: a link another program
// of the user's could plant.
bool PlantHostLink(const std::string& link, const std::string& target) {
    // The Wine check comes first, so on Windows no shell is looked for. "ln -s" takes the target
    // before the link, the reverse of this function's parameters.
    return RunsUnderWine() && RunOnHost("ln -s '" + HostPath(target) + "' '" + HostPath(link) + "'");
}

// Moves the user's Downloads folder to `path` while alive: through the shell where it can, else
// (Wine) through the shell's own record of the user's folders, and back afterwards.
class MovedDownloads {
public:
    // A query that fails leaves m_done false and the folder where it was. Callers have to ask
    // Done() before they rely on the move.
    explicit MovedDownloads(const std::string& path) {
        wchar_t* before = nullptr;
        if (::SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &before) != S_OK) return;
        m_original = before;
        ::CoTaskMemFree(before);
        m_done = Move(Widen(path));
    }
    // What is undone depends on how the move was made. With a registry record taken, its
    // unexpanded text is written back; otherwise the shell is asked to go back to the original
    // path. After a move that failed nothing is touched.
    ~MovedDownloads() {
        if (!m_done) return;
        if (m_recorded) {
            ::RegSetKeyValueW(HKEY_CURRENT_USER, kShellFolders, kDownloads, REG_EXPAND_SZ, m_record.c_str(),
                              static_cast<DWORD>((m_record.size() + 1) * sizeof(wchar_t)));
        } else {
            Move(m_original);
        }
    }
    bool Done() const { return m_done; }

private:
    static constexpr const wchar_t* kShellFolders = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    static constexpr const wchar_t* kDownloads = L"{374DE290-123F-4565-9164-39C4925E467B}";

    // On Windows the shell does the move. Under Wine the value below "User Shell Folders" is
    // rewritten instead, after its old content has been read.
    bool Move(const std::wstring& to) {
        if (!RunsUnderWine()) return ::SHSetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, to.c_str()) == S_OK;
        if (!m_recorded) {
            wchar_t value[MAX_PATH * 2] = {};
            DWORD size = sizeof value;
            // RRF_NOEXPAND returns variables such as %USERPROFILE% as they are written. Expanded
            // text would replace the user's variable by a fixed path on the way back. If the value
            // cannot be read, nothing is changed, because it could not be restored.
            if (::RegGetValueW(HKEY_CURRENT_USER, kShellFolders, kDownloads, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ |
                               RRF_NOEXPAND, nullptr, value, &size) != ERROR_SUCCESS) {
                return false;
            }
            m_record = value;
            m_recorded = true;
        }
        // The registry counts bytes including the closing NUL, hence size plus one, times the
        // width of a character.
        return ::RegSetKeyValueW(HKEY_CURRENT_USER, kShellFolders, kDownloads, REG_SZ, to.c_str(),
                                 static_cast<DWORD>((to.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }

    std::wstring m_original;
    std::wstring m_record;
    // Set once the old registry value is in m_record. It keeps a second Move from overwriting that
    // record with the moved path, and tells the destructor which way back to take.
    bool m_recorded = false;
    bool m_done = false;
};

bool IsReparsePoint(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(Widen(path).c_str());
    // The failure value has all its bits set and would pass the mask test, so it is ruled out
    // first.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

TEST(WindowsKnownFolders, AFolderOutsideTheAnsiCodePageIsFoundAndUsedWhole) {
    // The Downloads folder moved (as a user may move it) to a name no ANSI code page can hold.
    const TempFolder parent;
    const std::string moved = parent / kForeign;
    ASSERT_TRUE(::CreateDirectoryW(Widen(moved).c_str(), nullptr));
    // Declared after the parent folder, so it is destroyed earlier: the user's setting is back
    // before the folder it pointed to is deleted.
    const MovedDownloads move(moved);
    ASSERT_TRUE(move.Done());

    const std::optional<std::string> found = Platform::QueryKnownFolder(Platform::KnownFolder::Downloads);
    // A file made by the layer under that UTF-8 name is in the very folder the shell names.
    Platform::FileIdentity identity;
    bool made = false;
    // The handle is a temporary and closes at the end of this statement; only whether it opened is
    // kept.
    if (found) made = Platform::CreateNewFile(*found + "\\Setup.exe.part", identity).IsOpen();

    ASSERT_TRUE(found);
    EXPECT_EQ(*found, moved) << "the name arrives whole, as UTF-8";
    EXPECT_TRUE(made);
    WIN32_FIND_DATAW entry{};
    // The search goes to the system directly in UTF-16, so a name that the layer mangled in the
    // same way when writing and when reading would still be noticed.
    const HANDLE search = ::FindFirstFileW((Widen(moved) + L"\\*.part").c_str(), &entry);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::wstring(entry.cFileName), L"Setup.exe.part");
    ::FindClose(search);

    for (const auto folder : {Platform::KnownFolder::Profile, Platform::KnownFolder::ProgramData,
                              Platform::KnownFolder::ProgramFilesX86, Platform::KnownFolder::ProgramFilesX64,
                              Platform::KnownFolder::State}) {
        const std::optional<std::string> path = Platform::QueryKnownFolder(folder);
        ASSERT_TRUE(path) << static_cast<int>(folder);
        EXPECT_NE(::GetFileAttributesW(Widen(*path).c_str()), INVALID_FILE_ATTRIBUTES) << *path;
    }
    EXPECT_EQ(Platform::QueryKnownFolder(Platform::KnownFolder::State),
              Platform::QueryKnownFolder(Platform::KnownFolder::Cache))
        << "state and cache are both the local application data";
}

TEST(WindowsRegistry, AValueWrittenInOneViewIsReadInThatViewOnly) {
    const std::string key = "Software\\VelmoraPlatformTest";
    // The literal is split because a hex escape swallows each hex digit that follows: the "d" of
    // "duct" would otherwise be read as part of \xB6.
    const std::string folder = "C:\\Program Files\\Pr\xC3\xB6" "duct " + kForeign;
    // reg.exe writes the values from a separate process, and its /reg switch names the view, so
    // the reader is checked against another program's idea of the two views. Writing below HKLM
    // needs the rights for it.
    ASSERT_EQ(RunSystemProgram("reg.exe", {"add", "HKLM\\" + key, "/v", "InstallDir", "/t", "REG_SZ", "/d", folder,
                                           "/reg:64", "/f"}),
              0);
    ASSERT_EQ(RunSystemProgram("reg.exe", {"add", "HKLM\\" + key, "/v", "Only32", "/t", "REG_SZ", "/d", "C:\\x86",
                                           "/reg:32", "/f"}),
              0);
    ASSERT_EQ(RunSystemProgram("reg.exe", {"add", "HKLM\\" + key, "/v", "Expandable", "/t", "REG_EXPAND_SZ", "/d",
                                           "%SystemRoot%", "/reg:64", "/f"}),
              0);
    using Platform::ReadRegistryString;
    using Platform::RegistryRoot;
    using Platform::RegistryView;
    EXPECT_EQ(ReadRegistryString(RegistryRoot::LocalMachine, key, "InstallDir", RegistryView::Registry64), folder);
    EXPECT_EQ(ReadRegistryString(RegistryRoot::LocalMachine, key, "installdir", RegistryView::Registry64), folder)
        << "value names compare without regard to case";
    // InstallDir was written with /reg:64 only and Only32 with /reg:32 only. Each is therefore
    // looked for in both views and must be missing from one of them.
    EXPECT_FALSE(ReadRegistryString(RegistryRoot::LocalMachine, key, "InstallDir", RegistryView::Default))
        << "the 32-bit view holds its own keys";
    EXPECT_EQ(ReadRegistryString(RegistryRoot::LocalMachine, key, "Only32", RegistryView::Default), "C:\\x86");
    EXPECT_FALSE(ReadRegistryString(RegistryRoot::LocalMachine, key, "Only32", RegistryView::Registry64));
    EXPECT_FALSE(ReadRegistryString(RegistryRoot::LocalMachine, key, "Expandable", RegistryView::Registry64))
        << "only plain strings are read";
    EXPECT_FALSE(ReadRegistryString(RegistryRoot::LocalMachine, key, "Missing", RegistryView::Registry64));
    // On Windows the path is native already and must come back unchanged, foreign characters
    // included.
    EXPECT_EQ(Platform::WinePathToNative(folder), folder);
    // The key exists once per view, so it takes two deletions to leave the registry as it was.
    RunSystemProgram("reg.exe", {"delete", "HKLM\\" + key, "/f", "/reg:64"});
    RunSystemProgram("reg.exe", {"delete", "HKLM\\" + key, "/f", "/reg:32"});
}

TEST(WindowsFileVersion, TheVersionResourceOfABuiltProgramIsReadBySystemAndByTheOwnReader) {
    // The probe carries FILEVERSION 7,3,65535,12 (VersionProbe.rc, compiled by windres). Read from
    // a folder of a foreign name too: the system is asked in UTF-16.
    const TempFolder folder("-" + kForeign);
    // Split for the same reason as above: "b" and "e" are hex digits.
    const std::string copy = folder / "Pr\xC3\xB6" "be.exe";
    ASSERT_TRUE(::CopyFileW(Widen(BesideThisTest("version_probe.exe")).c_str(), Widen(copy).c_str(), TRUE));
    for (const std::string& path : {BesideThisTest("version_probe.exe"), copy}) {
        SCOPED_TRACE(path);
        const auto version = Platform::ReadFixedFileVersion(path);
        ASSERT_TRUE(version);
        // Each 32-bit half packs two 16-bit parts, the first one high: 7,3 gives 0x00070003 and
        // 65535,12 gives 0xFFFF000C. The 65535 is the largest part possible and would expose a
        // signed or narrowed conversion.
        EXPECT_EQ(version->fileVersionMS, (7u << 16) | 3u);
        EXPECT_EQ(version->fileVersionLS, (65535u << 16) | 12u);
        const std::string bytes = ReadFile(path);
        // The layer's own parser gets the raw bytes of the same file and has to agree with what
        // the system answered.
        const auto own = Platform::ParseFixedFileVersion(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                         bytes.size());
        ASSERT_TRUE(own);
        EXPECT_EQ(own->fileVersionMS, version->fileVersionMS);
        EXPECT_EQ(own->fileVersionLS, version->fileVersionLS);
    }
    // It begins with the two letters of a program but has nothing behind them, so a reader that
    // trusted the start alone would go wrong.
    WriteFile(folder / "plain.exe", "MZ not a program");
    EXPECT_FALSE(Platform::ReadFixedFileVersion(folder / "plain.exe"));
    EXPECT_FALSE(Platform::ReadFixedFileVersion(folder / "missing.exe"));
}

// Wine (8) shows a link of the host as the file it names, with no reparse attribute: there the
// identity checks alone keep the file it names untouched, and those are what is tested for it.
TEST(WindowsSecureFile, ALinkPlantedAtAPartialDownloadsNameIsLeftAlone) {
    const TempFolder folder;
    const std::string victim = folder / "victim.txt";
    WriteFile(victim, "the user's own");
    const TempFolder victimFolder;
    WriteFile(victimFolder / "inside.txt", "kept");
    struct Plant {
        const char* name;
        bool (*make)(const std::string& link, const std::string& target);
        std::string target;
    };
    // Each row pairs a way of making a link with a target of the kind that way can point to. A row
    // that this system cannot make is skipped with a message, and the others still count.
    const Plant plants[] = {{"symbolic link to a file", &PlantFileLink, victim},
                            {"junction to a folder", &PlantJunction, victimFolder.Str()},
                            {"symbolic link of the host (Wine)", &PlantHostLink, victim},
                            {"symbolic link of the host to a folder (Wine)", &PlantHostLink, victimFolder.Str()}};
    int planted = 0;
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        const std::string partial = folder / "Setup.exe.part";
        // Whether the host makes the link is read from the word "host" in the row's name, so
        // rewording a name changes which checks run.
        const bool host = std::string(plant.name).find("host") != std::string::npos;
        // A call that reports success is not enough: the name must also carry the reparse
        // attribute, except for links of the host. Both removals are tried because the leftover
        // may be a folder or a file; the one that does not fit simply fails.
        if (!plant.make(partial, plant.target) || (!host && !IsReparsePoint(partial))) {
            ::RemoveDirectoryW(Widen(partial).c_str());
            ::DeleteFileW(Widen(partial).c_str());
            std::cout << "[  SKIPPED ] this system makes no " << plant.name << "\n";
            continue;
        }
        ++planted;
        // The file the updater made itself (its identity is what a record holds).
        Platform::FileIdentity ours;
        // A real file gives a genuine identity that differs from those of the link and its target.
        // The checks below must fail on the mismatch, not because the identity is empty.
        Platform::CreateNewFile(folder / "ours.part", ours).Close();
        // Whatever the link leads to, it is neither opened as ours, nor written over, nor removed
        // as a file of ours.
        std::int64_t size = 0;
        EXPECT_FALSE(Platform::OpenOwnFile(partial, ours, size).IsOpen());
        EXPECT_FALSE(Platform::OpenOwnFileForReading(partial, ours, size).IsOpen());
        Platform::FileIdentity made;
        // Creation has to refuse a name that is taken, even by a link; otherwise the new content
        // could end up in the link's target.
        EXPECT_THROW(Platform::CreateNewFile(partial, made), std::system_error);
        EXPECT_FALSE(Platform::UnlinkIfIdentity(partial, ours));
        if (!host) {
            // Windows' own links are seen as what they are, and nothing is read through them.
            const std::optional<Platform::FileStatus> status = Platform::LookAt(partial);
            ASSERT_TRUE(status);
            EXPECT_FALSE(status->regular) << "a link is no regular file";
            // Here the identity passed is the link's own, so it matches, and the refusal must come
            // from the name not being a regular file.
            EXPECT_FALSE(Platform::OpenOwnFile(partial, status->identity, size).IsOpen());
            EXPECT_FALSE(Platform::OpenRegularFile(partial, size).IsOpen());
            EXPECT_EQ(Platform::RegularFileSize(partial), -1);
            std::string contents;
            EXPECT_EQ(Platform::ReadPrivateFile(partial, 1000, contents), Platform::PrivateFileRead::Refused);
        }
        if (host) {
            EXPECT_TRUE(RunOnHost("test -L '" + HostPath(partial) + "'")) << "the link itself is still there";
        } else {
            EXPECT_TRUE(IsReparsePoint(partial)) << "the link itself is still there";
        }
        EXPECT_EQ(ReadFile(victim), "the user's own");
        EXPECT_EQ(ReadFile(victimFolder / "inside.txt"), "kept");
        // A host link is removed by the host, since the calls after this may see the target in its
        // place. The name has to be free again before the next row plants there.
        if (host) RunOnHost("rm -f '" + HostPath(partial) + "'");
        ::RemoveDirectoryW(Widen(partial).c_str());
        ::DeleteFileW(Widen(partial).c_str());
        ::DeleteFileW(Widen(folder / "ours.part").c_str());
    }
    if (planted == 0) GTEST_SKIP() << "no link or junction can be made on this system";
}

TEST(WindowsSecureFile, FilesAreToldApartByVolumeAndIndexAndOursCannotBeWrittenByOthers) {
    const TempFolder folder;
    const std::string path = folder / "Setup.exe.part";
    Platform::FileIdentity identity;
    // This handle stays open for most of the test. The refusal of a second writer, the rename and
    // the comparisons by name all depend on it.
    Platform::FileHandle file = Platform::CreateNewFile(path, identity);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.Identity(), identity);
    EXPECT_EQ(Platform::LookAt(path)->identity, identity);
    EXPECT_TRUE(Platform::LookAt(path)->ownedByUser);
    EXPECT_TRUE(Platform::NamesSameFile(path, file));
    ASSERT_TRUE(file.WriteAt(0, "0123456789", 10));
    EXPECT_EQ(file.Size(), 10);
    char read[10] = {};
    // Ten bytes are asked for from offset 4 of a ten-byte file, so six remain: "456789".
    EXPECT_EQ(file.ReadAt(4, read, sizeof read), 6) << "short only at the end";
    EXPECT_EQ(std::string(read, 6), "456789");
    // Another program's write is refused while our handle is open; its read is not.
    const HANDLE writer = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                        FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    EXPECT_EQ(ReadFile(path), "0123456789");
    // Renamed through its handle, never over a name that is taken.
    WriteFile(folder / "Setup.exe", "someone's");
    // Cleared so that the EEXIST checked below can only come from this call.
    errno = 0;
    EXPECT_FALSE(Platform::RenameOpenFileNoReplace(file, path, folder / "Setup.exe"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadFile(folder / "Setup.exe"), "someone's");
    // With the name freed, the very same rename must go through, which shows that the taken name
    // was the reason for the refusal.
    ASSERT_TRUE(::DeleteFileW(Widen(folder / "Setup.exe").c_str()));
    ASSERT_TRUE(Platform::RenameOpenFileNoReplace(file, path, folder / "Setup.exe"));
    EXPECT_EQ(ReadFile(folder / "Setup.exe"), "0123456789");
    // The read-only handle is the same file whatever its name has become.
    Platform::FileHandle readOnly = file.ReopenReadOnly();
    EXPECT_FALSE(readOnly.WriteAt(0, "x", 1));
    EXPECT_EQ(readOnly.Identity().inode, identity.inode);
    // The old name is gone after the rename while the handle still means the same file, so the
    // question has to be answered from what the name leads to now.
    EXPECT_FALSE(Platform::NamesSameFile(path, file));
    EXPECT_TRUE(Platform::NamesSameFile(folder / "Setup.exe", file));
    // First the name does not exist, then it belongs to a different file. Both must answer false,
    // and the second must leave that file in place.
    EXPECT_FALSE(Platform::UnlinkIfSameFile(folder / "other", file));
    WriteFile(folder / "other", "not ours");
    EXPECT_FALSE(Platform::UnlinkIfSameFile(folder / "other", file));
    EXPECT_FALSE(Platform::UnlinkIfIdentity(folder / "other", identity));
    EXPECT_EQ(ReadFile(folder / "other"), "not ours");
    EXPECT_TRUE(Platform::UnlinkIfSameFile(folder / "Setup.exe", file));
    // Gone at once where the file system can (Windows 10), else when the last handle closes.
    file.Close();
    // Both handles have to be closed before the name is checked, since on some file systems a
    // deleted file keeps its name until the last one goes.
    readOnly.Close();
    EXPECT_FALSE(Exists(folder / "Setup.exe"));
}

TEST(WindowsFileAccess, ARenameThatWouldReplaceIsRefused) {
    const TempFolder folder;
    WriteFile(folder / "new", "new");
    WriteFile(folder / "taken", "someone's");
    ASSERT_TRUE(::CreateDirectoryW(Widen(folder / "folder").c_str(), nullptr));
    // A file and a folder at the target are tried separately, because the system may report them
    // with different errors while the layer has to give EEXIST for both.
    for (const char* target : {"taken", "folder"}) {
        SCOPED_TRACE(target);
        std::string error;
        errno = 0;
        EXPECT_FALSE(Platform::RenameNoReplace(folder / "new", folder / target, &error));
        EXPECT_EQ(errno, EEXIST) << error;
        EXPECT_EQ(ReadFile(folder / "new"), "new");
    }
    EXPECT_EQ(ReadFile(folder / "taken"), "someone's");
    EXPECT_TRUE(Platform::RenameNoReplace(folder / "new", folder / "free"));
    EXPECT_EQ(ReadFile(folder / "free"), "new");
    // A private file is made once; whoever comes second finds it there.
    EXPECT_EQ(Platform::CreatePrivateFile(folder / "record.json", "{}"), Platform::PrivateFileCreate::Created);
    // The second content differs from the first, so the read below shows whether the late caller
    // changed anything.
    EXPECT_EQ(Platform::CreatePrivateFile(folder / "record.json", "{\"x\":1}"), Platform::PrivateFileCreate::Exists);
    std::string contents;
    EXPECT_EQ(Platform::ReadPrivateFile(folder / "record.json", 100, contents), Platform::PrivateFileRead::Read);
    EXPECT_EQ(contents, "{}");
    // ReplaceFile is the one that replaces, and a link at the name is replaced itself.
    EXPECT_TRUE(Platform::ReplaceFile(folder / "taken", "replaced"));
    EXPECT_EQ(ReadFile(folder / "taken"), "replaced");
}

TEST(WindowsMappedFileGuard, AMappedFileCutShortIsAFailedReadNotACrash) {
    const TempFolder folder;
    const std::string path = folder / "base";
    constexpr std::size_t kPage = 4096;
    // 64 pages make 262144 bytes. The cut below leaves one page, so the first read of the loop is
    // good and those after it lie past the new end.
    WriteFile(path, std::string(64 * kPage, 'a'));
    // Opened here with every sharing allowed (the layer's own handles let nobody write), so that
    // only the system can refuse the cut below.
    const Platform::FileHandle file(Platform::AsNative(::CreateFileW(
        Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
    ASSERT_TRUE(file.IsOpen());
    const Platform::FileMapping mapping = Platform::FileMapping::ReadOnly(file, file.Size());
    // Cut short behind the mapping's back. Windows itself refuses that (ERROR_USER_MAPPED_FILE):
    // there the file cannot shrink under a mapping, which is the guarantee.
    const HANDLE cutter = ::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                        FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    bool cut = false;
    if (cutter != INVALID_HANDLE_VALUE) {
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = kPage;
        // The result is kept instead of asserted, since a refusal is the normal outcome on Windows
        // and leads to the skip below.
        cut = ::SetFileInformationByHandle(cutter, FileEndOfFileInfo, &end, sizeof end) != 0;
        ::CloseHandle(cutter);
    }
    // Windows refuses: a file cannot shrink under a mapping there. Wine's host can still cut it.
    if (!cut && RunsUnderWine()) cut = RunOnHost("truncate -s " + std::to_string(kPage) + " '" + HostPath(path) + "'");
    if (!cut) GTEST_SKIP() << "this system refuses to cut a mapped file short (as Windows does)";
    // The guarded code is a lambda without captures that gets one untyped pointer, so its input
    // and its running total travel in this structure.
    struct Sum {
        const char* data;
        std::size_t size;
        unsigned total;
    } sum{mapping.Data(), mapping.Size(), 0};
    const bool whole = Platform::MappedFileGuard::Run(
        {{mapping.Data(), mapping.Size()}},
        [](void* context) {
            auto* s = static_cast<Sum*>(context);
            // The volatile access makes the compiler perform each read, in order. One byte per
            // page is enough to touch the page.
            const volatile char* data = s->data;
            for (std::size_t i = 0; i < s->size; i += kPage) s->total += static_cast<unsigned char>(data[i]);
        },
        &sum);
    EXPECT_FALSE(whole) << "the pages past the new end are reported, not a crash";
    // The first page was read before the failure, so its 'a' (97) must already be in the total:
    // work done up to the fault is kept.
    EXPECT_GE(sum.total, static_cast<unsigned>('a'));
    // A read outside the guarded ranges still reads.
    const bool fine = Platform::MappedFileGuard::Run({{mapping.Data(), kPage}}, [](void*) {}, nullptr);
    EXPECT_TRUE(fine);
}

TEST(WindowsProcess, ArgumentsCrossTheCommandLineExactlyAsGiven) {
    const TempFolder folder;
    const std::string output = folder / ("arguments " + kForeign + ".txt");
    // The child inherits this process's environment, which is how the probe learns where to write.
    // The variable stays set, so each test that starts the probe sets its own path first.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_PROBE_OUTPUT", Widen(output).c_str()));
    // These are the cases where command line quoting goes wrong. "C:\Program Files\App\" needs
    // quotes for its space, and its last backslash must then be doubled, or it would escape the
    // closing quote. An empty argument disappears unless it is quoted.
    const std::vector<std::string> arguments = {
        "plain", "two words", "", "quote\"inside", "\"quoted\"", "trailing\\", "trailing two\\\\", "back\\\\\"quote",
        "C:\\Program Files\\App\\", "tab\there", "/VERYSILENT", kForeign, "\\\\server\\share"};
    int exitCode = -1;
    std::string error;
    ASSERT_TRUE(Platform::RunProcessAndWait(BesideThisTest("arguments_probe.exe"), arguments, exitCode, &error))
        << error;
    EXPECT_EQ(exitCode, 3);
    std::string expected;
    // Builds the same text the probe writes: "two words" becomes "9:two words" and the empty
    // argument "0:". Sizes count UTF-8 bytes, not characters.
    for (const std::string& argument : arguments) expected += std::to_string(argument.size()) + ":" + argument + "\n";
    EXPECT_EQ(ReadFile(output), expected);
}

TEST(WindowsProcess, AnInstallerRunsFromTheCheckedBytesWithItsOneArgument) {
    const TempFolder folder("-" + kForeign);
    const std::string installer = folder / "Setup.exe";
    ASSERT_TRUE(::CopyFileW(Widen(BesideThisTest("arguments_probe.exe")).c_str(), Widen(installer).c_str(), TRUE));
    std::int64_t size = 0;
    // The open handle now stands for the checked bytes. The name is given to another file below,
    // so a run that went by name would try to start "not a program" and fail.
    const Platform::FileHandle checked = Platform::OpenRegularFile(installer, size);
    ASSERT_TRUE(checked.IsOpen());
    // Whatever lands at the name afterwards, the bytes checked are the bytes run.
    ASSERT_TRUE(::MoveFileExW(Widen(installer).c_str(), Widen(folder / "moved.exe").c_str(), 0));
    WriteFile(installer, "not a program");
    const std::string output = folder / "arguments.txt";
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_PROBE_OUTPUT", Widen(output).c_str()));
    int exitCode = -1;
    std::string error;
    ASSERT_TRUE(Platform::RunFileAndWait(checked, installer, {"/VERYSILENT"}, exitCode, &error)) << error;
    // 3 is the probe's own code for having written its output, so the copied program really ran to
    // its end.
    EXPECT_EQ(exitCode, 3);
    EXPECT_EQ(ReadFile(output), "11:/VERYSILENT\n");
    // The private run folder is gone again.
    std::vector<std::wstring> left;
    WIN32_FIND_DATAW entry{};
    const HANDLE search = ::FindFirstFileW((Widen(folder.Str()) + L"\\*").c_str(), &entry);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do {
        if (std::wstring(entry.cFileName) != L"." && std::wstring(entry.cFileName) != L"..") left.push_back(entry.cFileName);
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
    // The order of a directory search depends on the file system, so the names are sorted before
    // they are compared. Capitals come first in this ordering, which puts "Setup.exe" ahead of
    // "arguments.txt".
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::wstring>{L"Setup.exe", L"arguments.txt", L"moved.exe"}));
}

TEST(WindowsConsole, TextToAFileIsTheUtf8BytesUnchanged) {
    const TempFolder folder;
    const std::string path = folder / "out.txt";
    // Sharing for reading lets the test look at the file while the output still holds it open.
    const Platform::FileHandle file(Platform::AsNative(::CreateFileW(
        Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)));
    ASSERT_TRUE(file.IsOpen());
    const Platform::ConsoleOutput output(file);
    EXPECT_FALSE(output.IsTerminal());
    EXPECT_TRUE(output.Write("Progress:  10 %\n" + kForeign + "\n"));
    // The line feeds must stay single bytes: a text-mode write would have turned them into CR LF
    // pairs.
    EXPECT_EQ(ReadFile(path), "Progress:  10 %\n" + kForeign + "\n");
    // A handle that was never opened stands for a process without an output; writing must report
    // failure.
    const Platform::FileHandle none;
    EXPECT_FALSE(Platform::ConsoleOutput(none).Write("x"));
}

namespace {

// A catalog in the .mo format (little-endian, no hash table) holding `entries` (msgid, text).
std::string MoFile(std::vector<std::pair<std::string, std::string>> entries) {
    // With no hash table in the file, readers find a message by binary search, which needs the
    // msgids in ascending order.
    std::sort(entries.begin(), entries.end());
    const auto word = [](std::string& out, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    const std::uint32_t count = static_cast<std::uint32_t>(entries.size());
    // The header is seven words of four bytes. Each table then takes eight bytes per entry, a
    // length and an offset. With three entries the tables start at 28 and 52 and the strings at
    // 76.
    const std::uint32_t originals = 28;
    const std::uint32_t translations = originals + count * 8;
    std::uint32_t at = translations + count * 8;
    std::string head;
    std::string tables[2];
    std::string strings;
    // The offset runs on across both passes, so the translations lie behind the msgids in the same
    // order as the tables. With the three entries used below, the msgids start at 76, 77 and 85
    // and the first translation at 100.
    for (int which = 0; which < 2; ++which) {
        for (const auto& entry : entries) {
            const std::string& text = which == 0 ? entry.first : entry.second;
            // The length leaves out the closing NUL, although the NUL is stored and counted in the
            // next offset.
            word(tables[which], static_cast<std::uint32_t>(text.size()));
            word(tables[which], at);
            strings += text + '\0';
            at += static_cast<std::uint32_t>(text.size() + 1);
        }
    }
    // The order is fixed by the format: magic number, revision, number of entries, the two table
    // offsets, then the size and offset of the hash table, both zero here.
    for (const std::uint32_t value : {0x950412DEu, 0u, count, originals, translations, 0u, 0u}) word(head, value);
    return head + tables[0] + tables[1] + strings;
}

}  // namespace

TEST(WindowsMessageCatalog, TheCatalogOfTheLanguageAskedForIsReadAndConsoleTextIsUtf8) {
    const TempFolder folder("-" + kForeign);
    ASSERT_TRUE(::CreateDirectoryW(Widen(folder / "de").c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(Widen(folder / "de\\LC_MESSAGES").c_str(), nullptr));
    // The plural text holds both forms with a NUL between them, so its length is given outright: 8
    // + 1 + 10 = 19. Without it the string would end after the first form.
    WriteFile(folder / "de\\LC_MESSAGES\\probe.mo",
              MoFile({{"", "Language: de\nContent-Type: text/plain; charset=UTF-8\n"},
                      {"Update failed.", "Aktualisierung fehlgeschlagen."},
                      {"%d file", std::string("%d Datei\0%d Dateien", 19)}}));
    // The environment's language by gettext's rules ("de_DE.UTF-8" falls back to "de").
    ASSERT_EQ(::_putenv_s("LANG", "de_DE.UTF-8"), 0);
    // The language is chosen from LANG during this call, so the variable is set before it and
    // emptied right after. The lookups below work on the catalog already opened.
    const std::string charset = Platform::OpenMessageCatalog("probe", folder.Str());
    ::_putenv_s("LANG", "");
    EXPECT_EQ(charset, "UTF-8") << "the console writes UTF-8 (UTF-16 to a real console)";
    EXPECT_STREQ(Platform::CatalogText("probe", "Update failed."), "Aktualisierung fehlgeschlagen.");
    EXPECT_STREQ(Platform::CatalogText("probe", "%d file"), "%d Datei") << "a plural's first form";
    const char* untranslated = "Quit";
    // Compares pointers, not text: an unknown message must come back as the very pointer that was
    // passed in.
    EXPECT_EQ(Platform::CatalogText("probe", untranslated), untranslated);
    // The empty msgid gives the catalog's header, which carries the language and the character
    // set.
    EXPECT_NE(std::string(Platform::CatalogText("probe", "")).find("Language: de"), std::string::npos);
    // Into a Windows code page character for character, or not at all.
    EXPECT_EQ(Platform::ConvertFromUtf8("Gr\xC3\xBC\xC3\x9F" "e", "CP1252"), std::string("Gr\xFC\xDF" "e"));
    // Neither character exists in CP1252, so there must be no result at all rather than question
    // marks or a shortened text.
    EXPECT_FALSE(Platform::ConvertFromUtf8("\xE4\xB8\x8B\xE8\xBD\xBD", "CP1252")) << "no look-alikes";
    EXPECT_EQ(Platform::ConvertFromUtf8(kForeign, "UTF-8"), kForeign);
}

TEST(WindowsFileMapping, WhatIsWrittenThroughAMappingIsTheFilesAndAFullReservationIsAnError) {
    const TempFolder folder;
    Platform::FileIdentity identity;
    const Platform::FileHandle file = Platform::CreateNewFile(folder / "result", identity);
    // The file starts at 3145728 bytes, longer than the mapping asked for below, so that making
    // the mapping has to shorten it.
    ASSERT_TRUE(file.WriteAt(0, std::string(3 << 20, 'z').data(), 3 << 20));
    const std::string content(1000000, 'r');
    {
        const Platform::FileMapping mapping = Platform::FileMapping::Writable(file, 1000000);
        ASSERT_EQ(mapping.Size(), 1000000u);
        EXPECT_EQ(file.Size(), 1000000) << "made exactly as long as asked";
        std::memcpy(mapping.WritableData(), content.data(), content.size());
        // Release lets go of the pages but not of the data, so the comparison after it must still
        // find the bytes written.
        mapping.Release(0, mapping.Size());
        EXPECT_EQ(std::memcmp(mapping.Data(), content.data(), content.size()), 0) << "pages let go are read back";
    }
    // Read through a separate handle after the mapping's scope has ended, so it is the file that
    // is checked and not the mapping.
    EXPECT_EQ(ReadFile(folder / "result"), content);
    {
        const Platform::FileMapping readOnly = Platform::FileMapping::ReadOnly(file, 1000000);
        EXPECT_EQ(std::string(readOnly.Data(), 10), std::string(10, 'r'));
    }
    // No disk holds an exabyte: refused when the mapping is made, not when a page is written.
    EXPECT_THROW(Platform::FileMapping::Writable(file, std::int64_t{1} << 60), std::system_error);
}

TEST(WindowsServices, TheProcessTheSystemAndTheWakeSignalAnswer) {
    // The expected name is that of this test program, so renaming the build target means changing
    // it here.
    EXPECT_EQ(Platform::GetExecutablePath(), BesideThisTest("platform_windows_tests.exe"));
    EXPECT_EQ(Platform::GetModulePath(), Platform::GetExecutablePath());
    EXPECT_EQ(Platform::GetCurrentThreadId(), static_cast<std::int64_t>(::GetCurrentThreadId()));
    const Platform::OsVersion version = Platform::GetOsVersion();
    EXPECT_GE(version.majorVersion, 6) << "Windows 7 or later";
    Platform::SetOsVersionOverride(Platform::OsVersion{10, 0, 0});
    EXPECT_EQ(Platform::GetOsVersion().majorVersion, 10);
    // The override holds for the whole process; an empty value lifts it, so that later tests see
    // the real version again.
    Platform::SetOsVersionOverride(std::nullopt);
    EXPECT_EQ(Platform::ProbeDisplay(std::chrono::milliseconds(100)), Platform::DisplayAnswer::Available);
    EXPECT_EQ(Platform::WakeSignal::Fd(), -1) << "no descriptor on Windows";
    // Takes away a signal that earlier code may have left, or the wait below could succeed for the
    // wrong reason.
    Platform::WakeSignal::Take();
    EXPECT_FALSE(Platform::WakeSignal::WaitAndTake(0));
    Platform::WakeSignal::Raise();
    // The signal is raised before anyone waits, so it has to be remembered; the ten seconds are an
    // upper bound, not the expected time.
    EXPECT_TRUE(Platform::WakeSignal::WaitAndTake(10000));
    EXPECT_FALSE(Platform::WakeSignal::Take()) << "taken once";
    Platform::PeriodicTimer timer(50);
    EXPECT_FALSE(timer.Valid()) << "users fall back to the framework's timer";
}

TEST(WindowsSystemFonts, AFaceWithEveryCharacterIsFoundInAFileOfItsOwn) {
    // The answer is tied to the text: the face must have the characters of this sentence, whereas
    // a character no font has must give no face.
    const std::optional<Platform::FontFace> face = Platform::FindSansSerifFace("Update failed.", "de_DE");
    ASSERT_TRUE(face);
    EXPECT_NE(::GetFileAttributesW(Widen(face->file).c_str()), INVALID_FILE_ATTRIBUTES) << face->file;
    EXPECT_FALSE(face->family.empty());
    EXPECT_GE(face->index, 0);
    // A character of a private plane no face has.
    EXPECT_FALSE(Platform::FindSansSerifFace("\xF4\x8F\xBF\xBD", ""));
}

TEST(WindowsSocketDeadline, AReadFromASlowPeerEndsOnceTheDeadlinePassed) {
    // Winsock has to be started before the first socket call, and the cleanup at the end matches
    // this call.
    WSADATA data{};
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The port was left at zero, so the system chose one at bind; this call fetches it for the
    // connect below. The connect succeeds before accept because the listen queue holds the
    // connection.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const SOCKET server = ::accept(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);
    {
        // The peer sends nothing: the blocked read returns once the deadline has passed.
        Platform::SocketDeadline deadline(std::chrono::milliseconds(300));
        deadline.Watch(static_cast<Platform::SocketHandle>(client));
        char byte = 0;
        const int got = ::recv(client, &byte, 1, 0);
        // Zero and an error are both accepted, since what matters is that the blocked read came
        // back. Expired() then tells the deadline apart from a peer that closed.
        EXPECT_LE(got, 0);
        EXPECT_TRUE(deadline.Expired());
        // The watch ends before the socket is closed, so the deadline no longer refers to a handle
        // the system may hand out again. That closesocket then succeeds shows the deadline did not
        // close it.
        deadline.Unwatch();
    }
    // The socket itself is still ours to close.
    EXPECT_EQ(::closesocket(client), 0);
    ::closesocket(server);
    ::closesocket(listener);
    ::WSACleanup();
}

TEST(WindowsInstanceLock, OneHolderPerNameUntilItLetsGo) {
    const TempFolder root;
    Platform::InstanceLock first;
    std::string reason;
    // A wait of zero asks once and does not block. The lock's folders do not exist yet, so taking
    // it has to create them.
    ASSERT_EQ(first.Acquire(root.Str(), {"updater", "locks"}, "ABC.lock", std::chrono::milliseconds(0), &reason),
              Platform::InstanceLock::Result::Acquired)
        << reason;
    // The number says how many of the last levels are the updater's own: here "updater" and
    // "locks", but not the temporary folder above them.
    EXPECT_EQ(Platform::CheckOwnFolder(root / "updater\\locks", 2), Platform::OwnFolderState::Ready);
    Platform::InstanceLock second;
    // The first holder is in the same process, so the lock must also keep out another object here,
    // not just another program. Held throughout the 300 ms, it ends as Busy rather than Failed.
    EXPECT_EQ(second.Acquire(root.Str(), {"updater", "locks"}, "ABC.lock", std::chrono::milliseconds(300), &reason),
              Platform::InstanceLock::Result::Busy);
    Platform::InstanceLock other;
    EXPECT_EQ(other.Acquire(root.Str(), {"updater", "locks"}, "XYZ.lock", std::chrono::milliseconds(0)),
              Platform::InstanceLock::Result::Acquired)
        << "another name is another lock";
    first.Release();
    EXPECT_EQ(second.Acquire(root.Str(), {"updater", "locks"}, "ABC.lock", std::chrono::milliseconds(0), &reason),
              Platform::InstanceLock::Result::Acquired)
        << reason;
}

TEST(WindowsInstanceLock, AJunctionWhereAnOwnedLevelBelongsIsRefused) {
    const TempFolder root;
    std::string reason;
    const TempFolder elsewhere;
    if (!PlantJunction(root / "planted", elsewhere.Str())) {
        GTEST_SKIP() << "this file system makes no junction (Wine: none, and a link of the host is a plain folder "
                        "to Windows programs)";
    }
    Platform::InstanceLock planted;
    // Failed and not Busy: waiting would not help, since the level itself is refused. The check
    // after it makes sure no lock file was created behind the junction.
    EXPECT_EQ(planted.Acquire(root.Str(), {"planted"}, "ABC.lock", std::chrono::milliseconds(0), &reason),
              Platform::InstanceLock::Result::Failed);
    EXPECT_FALSE(Exists(elsewhere / "ABC.lock")) << reason;
}

TEST(WindowsPrivateFile, OwnFoldersAreMadeOwnerOnlyByTheUsersOwnPath) {
    const TempFolder root;
    // Three levels are missing here. The last two count as the updater's own and the "state" level
    // as the user's, and creation has to supply that one too.
    const std::string own = root / ("state " + kForeign + "\\updater\\installed");
    EXPECT_EQ(Platform::CheckOwnFolder(own, 2), Platform::OwnFolderState::Missing);
    std::string reason;
    ASSERT_TRUE(Platform::MakeOwnFolder(own, 2, &reason)) << reason;
    EXPECT_EQ(Platform::CheckOwnFolder(own, 2, &reason), Platform::OwnFolderState::Ready) << reason;
}

TEST(WindowsPrivateFile, AJunctionAtAnOwnLevelIsRefusedAndNothingIsMadeThroughIt) {
    const TempFolder root;
    std::string reason;
    const TempFolder elsewhere;
    if (!PlantJunction(root / "junction", elsewhere.Str())) {
        GTEST_SKIP() << "this file system makes no junction (Wine: none, and a link of the host is a plain folder "
                        "to Windows programs)";
    }
    // The user's levels may be reached through a junction (their choice); the updater's may not.
    EXPECT_EQ(Platform::CheckOwnFolder(root / "junction\\updater", 1), Platform::OwnFolderState::Missing);
    EXPECT_EQ(Platform::CheckOwnFolder(root / "junction", 1, &reason), Platform::OwnFolderState::Refused);
    EXPECT_FALSE(Platform::MakeOwnFolder(root / "junction\\updater", 2, &reason));
    EXPECT_FALSE(Exists(elsewhere / "updater")) << "nothing is made through the junction";
}

TEST(WindowsConfinedFolder, AFolderMadeNewIsTheObjectsAloneAndItsRenamesNeverReplace) {
    const TempFolder parent;
    bool taken = false;
    std::string error;
    std::unique_ptr<Platform::ConfinedFolder> folder =
        Platform::ConfinedFolder::MakeNew(parent.Str(), "Product-2.0", taken, &error);
    ASSERT_TRUE(folder) << error;
    EXPECT_FALSE(taken);
    // The flag separates a name that is taken from other failures, so a caller can tell when
    // choosing another name would help.
    EXPECT_FALSE(Platform::ConfinedFolder::MakeNew(parent.Str(), "Product-2.0", taken));
    EXPECT_TRUE(taken) << "a name that is there is never taken over";
    // The parent folder is made first, since files are created only inside folders this object
    // made.
    ASSERT_TRUE(folder->MakeFolder({"bin"}, &error)) << error;
    std::unique_ptr<Platform::ConfinedFolder::NewFile> file = folder->CreateFile({"bin", "tool.exe"}, &error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(file->Write("tool", 4));
    ASSERT_TRUE(file->Commit(0755, &error)) << error;
    EXPECT_EQ(ReadFile(parent / "Product-2.0\\bin\\tool.exe"), "tool");
    EXPECT_TRUE(folder->Made({"bin", "tool.exe"}));
    EXPECT_TRUE(folder->SetMode({"bin", "tool.exe"}, 0755));
    // A second entry of the same name (an archive that lists it twice): the first stays.
    file = folder->CreateFile({"bin", "tool.exe"}, &error);
    ASSERT_TRUE(file) << error;
    ASSERT_TRUE(file->Write("other", 5));
    // Writing the second file works and the clash shows at Commit, which is where the name is
    // claimed.
    EXPECT_FALSE(file->Commit(0644, &error));
    EXPECT_NE(error.find("already there"), std::string::npos) << error;
    // Lets go of the file that was not committed, so that nothing of it is open when the folder is
    // cleared.
    file.reset();
    EXPECT_EQ(ReadFile(parent / "Product-2.0\\bin\\tool.exe"), "tool");
    // Something another program put inside is neither entered nor removed.
    ASSERT_TRUE(::CreateDirectoryW(Widen(parent / "Product-2.0\\theirs").c_str(), nullptr));
    WriteFile(parent / "Product-2.0\\theirs\\file.txt", "theirs");
    // "theirs" exists but this object did not make it, and that alone decides: neither a file
    // inside nor a new mode is allowed.
    EXPECT_FALSE(folder->CreateFile({"theirs", "x"}, &error));
    EXPECT_FALSE(folder->SetMode({"theirs"}, 0700));
    // Only what the object made goes. "bin" disappears with its tool, while "theirs" stays and
    // keeps the product folder from being removed.
    folder->RemoveMade();
    EXPECT_FALSE(Exists(parent / "Product-2.0\\bin"));
    EXPECT_EQ(ReadFile(parent / "Product-2.0\\theirs\\file.txt"), "theirs");
}

TEST(WindowsSealedFile, TheCopyCannotBeWrittenRunsAsItIsAndLeavesNothingBehind) {
    const TempFolder folder;
    std::string program;
    {
        std::int64_t size = 0;
        const Platform::FileHandle probe = Platform::OpenRegularFile(BesideThisTest("arguments_probe.exe"), size);
        ASSERT_TRUE(probe.IsOpen());
        // The size comes from the open call above, and the read must return exactly that many
        // bytes. The handle closes with this block, before the copy is made.
        program.resize(static_cast<std::size_t>(size));
        ASSERT_EQ(probe.ReadAt(0, program.data(), program.size()), size);
    }
    Platform::SealedFile sealed;
    std::string error;
    // There are no memory files for this on Windows, so asking for one outright must fail, while
    // Automatic below settles for the disk.
    EXPECT_FALSE(Platform::SealedFile().Create(program.size(), folder.Str(), Platform::SealedFile::Place::Memory));
    ASSERT_TRUE(sealed.Create(program.size(), folder.Str(), Platform::SealedFile::Place::Automatic, &error)) << error;
    EXPECT_FALSE(sealed.InMemory());
    ASSERT_TRUE(sealed.Write(program.data(), program.size() / 2, &error)) << error;
    // The second part takes whatever the first left, so an odd size loses no byte: 7 is written as
    // 3 and 4.
    ASSERT_TRUE(sealed.Write(program.data() + program.size() / 2, program.size() - program.size() / 2, &error));
    Platform::FileHandle copy = sealed.Seal(&error);
    ASSERT_TRUE(copy.IsOpen()) << error;
    EXPECT_EQ(copy.Size(), static_cast<std::int64_t>(program.size()));
    EXPECT_FALSE(copy.WriteAt(0, "x", 1)) << "the handle left is read-only";
    // No other handle may write it now, whoever asks.
    WIN32_FIND_DATAW entry{};
    // The copy's name is partly unknown, so it is searched for by its prefix. The folder is fresh,
    // which makes the match this copy. The name is needed to try writing to it and to see it
    // vanish at the end.
    const HANDLE search = ::FindFirstFileW((Widen(folder.Str()) + L"\\.installer-*").c_str(), &entry);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    ::FindClose(search);
    const std::string name = folder / Narrow(std::wstring(entry.cFileName));
    const HANDLE writer = ::CreateFileW(Widen(name).c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    // It runs as it is, by its own name, with the first argument the caller gives.
    const std::string output = folder / "arguments.txt";
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_PROBE_OUTPUT", Widen(output).c_str()));
    int exitCode = -1;
    // No Setup.exe was ever written in this folder, so the bytes that run can only come from the
    // handle.
    ASSERT_TRUE(Platform::RunFileAndWait(copy, folder / "Setup.exe", {"/VERYSILENT"}, exitCode, &error)) << error;
    EXPECT_EQ(exitCode, 3);
    EXPECT_EQ(ReadFile(output), "11:/VERYSILENT\n");
    EXPECT_FALSE(Exists(folder / ".run")) << "no second copy was needed";
    copy.Close();
    // The copy is deleted when its last handle closes, so this also shows that neither the sealed
    // object nor the finished run kept one open.
    EXPECT_FALSE(Exists(name)) << "the copy goes with its last handle";
}

TEST(WindowsProductProcess, AnExitAndACrashAreToldApartAndTheArgumentsArriveWhole) {
    const TempFolder folder;
    const std::string output = folder / "arguments.txt";
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_PROBE_OUTPUT", Widen(output).c_str()));
    const std::string probe = BesideThisTest("arguments_probe.exe");
    Platform::ProductProcess product;
    std::string error;
    // The list begins with the name the program sees as its own, which need not be the file
    // started. The probe reports only the two arguments after it.
    ASSERT_TRUE(product.Start(probe, {"C:\\Product\\product.exe", "--updated", "two words"}, &error)) << error;
    EXPECT_GT(product.Id(), 0);
    const Platform::ProductEnd end = product.Wait(std::chrono::seconds(60));
    EXPECT_EQ(end.kind, Platform::ProductEnd::Kind::Exited);
    EXPECT_EQ(end.code, 3);
    EXPECT_EQ(Platform::DescribeEnd(end), "exit status 3");
    EXPECT_EQ(ReadFile(output), "9:--updated\n9:two words\n");
    // An end by an exception status is a crash.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMORA_PROBE_CRASH", L"1"));
    Platform::ProductProcess crashing;
    ASSERT_TRUE(crashing.Start(probe, {"product.exe"}, &error)) << error;
    // The variable has to stay set until the child has started and is removed right after the
    // wait, so that programs started later do not crash as well.
    const Platform::ProductEnd crash = crashing.Wait(std::chrono::seconds(60));
    ::SetEnvironmentVariableW(L"VELMORA_PROBE_CRASH", nullptr);
    EXPECT_EQ(crash.kind, Platform::ProductEnd::Kind::Crashed) << Platform::DescribeEnd(crash);
    // rfind with position 0 answers 0 only if the text begins with the prefix. Exception codes of
    // error severity begin with 0xC, as the access violation 0xC0000005 does.
    EXPECT_EQ(Platform::DescribeEnd(crash).rfind("exception 0xC", 0), 0u) << Platform::DescribeEnd(crash);
    Platform::ProductProcess missing;
    EXPECT_FALSE(missing.Start(folder / "missing.exe", {"missing.exe"}, &error));
    EXPECT_TRUE(Platform::ProductProcess::CanOutliveThisProcess());
}
