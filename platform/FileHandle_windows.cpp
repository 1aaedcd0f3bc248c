#include "platform/FileHandle.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/Win32_windows.h"

namespace Velmora::Platform {
namespace {

// ReadFile and WriteFile take at most a DWORD of bytes per call.
constexpr std::size_t kMaxStep = 1u << 30;

[[noreturn]] void Throw(const std::string& what) {
    throw std::system_error(ErrnoFromLastError(), std::generic_category(), what);
}

std::string Named(FileHandle::Native native) { return "handle " + std::to_string(native); }

OVERLAPPED At(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

}  // namespace

void FileHandle::Close() {
    if (m_native != kInvalid) ::CloseHandle(AsHandle(m_native));
    m_native = kInvalid;
}

std::int64_t FileHandle::ReadAt(std::uint64_t offset, char* buffer, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED at = At(offset + done);
        DWORD n = 0;
        if (!::ReadFile(AsHandle(m_native), buffer + done, static_cast<DWORD>(std::min(kMaxStep, size - done)), &n, &at)) {
            // A read that starts at or past the end says so instead of reading nothing.
            if (::GetLastError() == ERROR_HANDLE_EOF) break;
            ErrnoFromLastError();
            return -1;
        }
        if (n == 0) break;
        done += n;
    }
    return static_cast<std::int64_t>(done);
}

bool FileHandle::WriteAt(std::uint64_t offset, const char* data, std::size_t size) const {
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED at = At(offset + done);
        DWORD n = 0;
        if (!::WriteFile(AsHandle(m_native), data + done, static_cast<DWORD>(std::min(kMaxStep, size - done)), &n, &at)) {
            ErrnoFromLastError();
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        done += n;
    }
    return true;
}

std::int64_t FileHandle::Size() const {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(AsHandle(m_native), &size)) Throw("cannot read the size of " + Named(m_native));
    return static_cast<std::int64_t>(size.QuadPart);
}

FileIdentity FileHandle::Identity() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(AsHandle(m_native), &info)) Throw("cannot read the status of " + Named(m_native));
    return IdentityOf(info);
}

void FileHandle::TruncateToEmpty() const {
    FILE_END_OF_FILE_INFO end{};
    if (!::SetFileInformationByHandle(AsHandle(m_native), FileEndOfFileInfo, &end, sizeof end)) {
        Throw("cannot empty " + Named(m_native));
    }
}

FileHandle FileHandle::ReopenReadOnly() const {
    // The same file, opened anew for reading only (no path is looked up), whatever its name has
    // become. It shares writing, as it must beside the handle that wrote the file, and deletion,
    // so the file can still be moved and removed under it.
    const HANDLE readOnly = ::ReOpenFile(AsHandle(m_native), GENERIC_READ,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
    if (readOnly == INVALID_HANDLE_VALUE) Throw("cannot reopen " + Named(m_native));
    return FileHandle(AsNative(readOnly));
}

}  // namespace Velmora::Platform
