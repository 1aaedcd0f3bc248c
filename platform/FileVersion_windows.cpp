/*
 * Looks up a file's fixed version block in three steps (size, copy, lookup) and returns nothing as
 * soon as one of them fails.
 */
#include "platform/FileVersion.h"

#include <vector>

#include "platform/Win32_windows.h"

// The system's own reader of version resources (GetFileVersionInfoSizeW, GetFileVersionInfoW,
// VerQueryValueW), the file named in UTF-16.

namespace Velmora::Platform {

std::optional<FixedFileVersion> ReadFixedFileVersion(const std::string& path) {
    const std::wstring name = Widen(path);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(name.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> block(size);
    if (!::GetFileVersionInfoW(name.c_str(), 0, size, block.data())) return std::nullopt;
    void* value = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(block.data(), L"\\", &value, &length) || value == nullptr ||
        length < sizeof(VS_FIXEDFILEINFO)) {
        return std::nullopt;
    }
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    if (fixed->dwSignature != 0xFEEF04BD) return std::nullopt;
    return FixedFileVersion{fixed->dwFileVersionMS, fixed->dwFileVersionLS};
}

}  // namespace Velmora::Platform
