#include "platform/InstanceLock.h"

#include <algorithm>
#include <thread>

#include "platform/FileOwner_windows.h"
#include "platform/PrivateFile.h"
#include "platform/Win32_windows.h"

// The lock is LockFileEx's exclusive byte-range lock on the lock file's first byte, held through a
// handle that is never inherited; the system lets it go when the handle is closed or the process
// ends. The owned levels are PrivateFile's own folders (owner-only access lists, links and
// junctions refused); the lock file is opened without following a link or junction at its name and
// must be a regular file of this user's.

namespace Velmora::Platform {
namespace {

// How often a busy lock is tried again while waiting.
constexpr std::chrono::milliseconds kRetryInterval(100);

void SetReason(std::string* reason, const std::string& text) {
    if (reason != nullptr) *reason = text;
}

bool PlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The lock file's handle, made when missing; not open unless it is a regular file of this user's.
FileHandle OpenLockFile(const std::string& root, const std::vector<std::string>& ownedLevels, const std::string& name,
                        std::string& path, std::string* reason) {
    if (!PlainName(name)) {
        SetReason(reason, "not a plain file name: " + name);
        return FileHandle();
    }
    path = root;
    for (const std::string& level : ownedLevels) {
        if (!PlainName(level)) {
            SetReason(reason, "not a plain folder name: " + level);
            return FileHandle();
        }
        path += "\\" + level;
    }
    if (!MakeOwnFolder(path, ownedLevels.size(), reason)) return FileHandle();
    path += "\\" + name;
    FileHandle file(AsNative(::CreateFileW(Widen(path).c_str(), GENERIC_READ | READ_CONTROL,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
    if (!file.IsOpen()) {
        SetReason(reason, path + ": " + ErrorText(::GetLastError()));
        return file;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const HANDLE handle = AsHandle(file.NativeHandle());
    if (!::GetFileInformationByHandle(handle, &info) || IsReparsePoint(info)) {
        SetReason(reason, path + " is a link");
        return FileHandle();
    }
    if (!IsRegularFile(info) || !OwnedByUser(handle)) {
        SetReason(reason, path + " is not this user's regular file");
        return FileHandle();
    }
    return file;
}

}  // namespace

InstanceLock::~InstanceLock() { Release(); }

void InstanceLock::Release() {
    // Closing the handle lets the lock go.
    if (m_native != -1) ::CloseHandle(AsHandle(m_native));
    m_native = -1;
}

InstanceLock::Result InstanceLock::Acquire(const std::string& root, const std::vector<std::string>& ownedLevels,
                                           const std::string& name, std::chrono::milliseconds wait,
                                           std::string* reason) {
    if (m_native != -1) return Result::Acquired;
    std::string path;
    FileHandle file = OpenLockFile(root, ownedLevels, name, path, reason);
    if (!file.IsOpen()) return Result::Failed;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        OVERLAPPED first{};
        if (::LockFileEx(AsHandle(file.NativeHandle()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                         &first)) {
            m_native = file.Release();
            return Result::Acquired;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
            SetReason(reason, path + ": " + ErrorText(error));
            return Result::Failed;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kRetryInterval, deadline - now));
    }
    SetReason(reason, "another process holds the lock on " + path);
    return Result::Busy;
}

}  // namespace Velmora::Platform
