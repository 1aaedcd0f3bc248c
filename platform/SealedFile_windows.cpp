#include "platform/SealedFile.h"

#include <random>
#include <vector>

#include "platform/Win32_windows.h"

// The copy is `.installer-<random>.exe` in the folder, made new (CREATE_NEW, never over anything
// at the name, a link there included) and shared with nobody while it is written. Sealing closes
// that handle and opens the file again for reading and running only, writing denied to every
// other handle from then on, and deleted by the system when the last handle goes
// (FILE_FLAG_DELETE_ON_CLOSE). The bytes read back through the new handle must be the ones
// written (their count and a running digest), or the copy is refused.

namespace Velmora::Platform {
namespace {

void SetError(std::string* error, const std::string& text) {
    if (error != nullptr) *error = text;
}

// FNV-1a, 64 bits: enough to see that the bytes read back are the bytes written.
void Digest(std::uint64_t& state, const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        state ^= static_cast<unsigned char>(data[i]);
        state *= 0x100000001b3ull;
    }
}
constexpr std::uint64_t kDigestStart = 0xcbf29ce484222325ull;

}  // namespace

struct SealedFile::State {
    FileHandle file;  // the one writable handle
    std::string path;
    std::uint64_t written = 0;
    std::uint64_t digest = kDigestStart;
};

SealedFile::SealedFile() = default;

SealedFile::~SealedFile() {
    // Never sealed: the half-written copy goes with its handle.
    if (m_state && m_state->file.IsOpen()) {
        m_state->file.Close();
        ::DeleteFileW(Widen(m_state->path).c_str());
    }
}

bool SealedFile::Create(std::uint64_t size, const std::string& folder, Place place, std::string* error) {
    if (m_state) {
        SetError(error, "the copy was made already");
        return false;
    }
    if (place == Place::Memory) {
        SetError(error, "cannot make a sealed copy in memory: Windows cannot run a program from memory");
        return false;
    }
    return CreateInFolder(size, folder, error);
}

bool SealedFile::CreateInMemory(std::string* error) {
    SetError(error, "cannot make a sealed copy in memory: Windows cannot run a program from memory");
    return false;
}

bool SealedFile::CreateInFolder(std::uint64_t size, const std::string& folder, std::string* error) {
    const std::string where = folder.empty() ? std::string(".") : folder;
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string path = where + "\\.installer-" + std::to_string(random()) + ".exe";
        FileHandle file(AsNative(::CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                               nullptr)));
        if (!file.IsOpen()) {
            if (::GetLastError() == ERROR_FILE_EXISTS) continue;
            SetError(error, "cannot make a private copy in " + where + ": " + ErrorText(::GetLastError()));
            return false;
        }
        // The space is taken first: a full disk fails here, before the copy (a file system that
        // takes no reservation is no error).
        if (size > 0) {
            FILE_ALLOCATION_INFO allocation{};
            allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
            if (!::SetFileInformationByHandle(AsHandle(file.NativeHandle()), FileAllocationInfo, &allocation,
                                              sizeof allocation) &&
                (::GetLastError() == ERROR_DISK_FULL || ::GetLastError() == ERROR_HANDLE_DISK_FULL)) {
                const DWORD failure = ::GetLastError();
                file.Close();
                ::DeleteFileW(Widen(path).c_str());
                SetError(error, "cannot make a private copy in " + where + ": " + ErrorText(failure));
                return false;
            }
        }
        m_state = std::make_unique<State>();
        m_state->file = std::move(file);
        m_state->path = path;
        m_inMemory = false;
        return true;
    }
    SetError(error, "cannot make a private copy in " + where + ": no free name");
    return false;
}

bool SealedFile::Write(const char* data, std::size_t size, std::string* error) {
    if (!m_state || !m_state->file.IsOpen()) {
        SetError(error, "no copy to write");
        return false;
    }
    if (!m_state->file.WriteAt(m_state->written, data, size)) {
        SetError(error, "cannot write the private copy: " + ErrorText(::GetLastError()));
        return false;
    }
    Digest(m_state->digest, data, size);
    m_state->written += size;
    return true;
}

FileHandle SealedFile::Seal(std::string* error) {
    if (!m_state || !m_state->file.IsOpen()) {
        SetError(error, "no copy to seal");
        return FileHandle();
    }
    State& state = *m_state;
    BY_HANDLE_FILE_INFORMATION before{};
    if (!::GetFileInformationByHandle(AsHandle(state.file.NativeHandle()), &before)) {
        SetError(error, "cannot seal the private copy: " + ErrorText(::GetLastError()));
        return FileHandle();
    }
    state.file.Close();
    const std::wstring path = Widen(state.path);
    // Read and run only; writing denied to every other handle; gone with the last handle.
    FileHandle readOnly(AsNative(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_EXECUTE | DELETE,
                                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT |
                                                   FILE_FLAG_DELETE_ON_CLOSE,
                                               nullptr)));
    if (!readOnly.IsOpen()) {
        SetError(error, "cannot reopen the private copy: " + ErrorText(::GetLastError()));
        ::DeleteFileW(path.c_str());
        return readOnly;
    }
    BY_HANDLE_FILE_INFORMATION after{};
    std::uint64_t digest = kDigestStart;
    std::uint64_t read = 0;
    bool same = ::GetFileInformationByHandle(AsHandle(readOnly.NativeHandle()), &after) &&
                SameFile(IdentityOf(before), IdentityOf(after)) && !IsReparsePoint(after) &&
                SizeOf(after) == state.written;
    std::vector<char> block(1 << 20);
    while (same) {
        const std::int64_t n = readOnly.ReadAt(read, block.data(), block.size());
        if (n <= 0) {
            same = n == 0;
            break;
        }
        Digest(digest, block.data(), static_cast<std::size_t>(n));
        read += static_cast<std::uint64_t>(n);
    }
    if (!same || read != state.written || digest != state.digest) {
        SetError(error, "the private copy was changed before it was sealed");
        return FileHandle();
    }
    return readOnly;
}

}  // namespace Velmora::Platform
