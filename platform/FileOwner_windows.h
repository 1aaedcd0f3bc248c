#pragma once
// Windows sources only: whose a file is and who else may write it, from its security descriptor
// (the Windows form of the owner and mode bits the Linux services look at). The handles given must
// have been opened with READ_CONTROL.

#include "platform/Win32_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

namespace Velmora::Platform {

// The token's user SID of this process (empty when it cannot be read).
inline const std::vector<unsigned char>& CurrentUserSid() {
    static const std::vector<unsigned char> sid = [] {
        std::vector<unsigned char> result;
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return result;
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buffer(size);
        if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
            const PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
            const DWORD length = ::GetLengthSid(user);
            result.assign(static_cast<unsigned char*>(user), static_cast<unsigned char*>(user) + length);
        }
        ::CloseHandle(token);
        return result;
    }();
    return sid;
}

// The user, the system itself and the administrators: who may own and write the user's files.
inline bool TrustedWriter(PSID sid) {
    const std::vector<unsigned char>& user = CurrentUserSid();
    if (!user.empty() && ::EqualSid(sid, const_cast<unsigned char*>(user.data()))) return true;
    return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           ::IsWellKnownSid(sid, WinCreatorOwnerSid);
}

struct LocalFreer {
    void operator()(void* memory) const { ::LocalFree(memory); }
};

// Owned by this user (or, as files an administrator makes are, by the administrators).
inline bool OwnedByUser(HANDLE handle) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    const std::unique_ptr<void, LocalFreer> hold(descriptor);
    const std::vector<unsigned char>& user = CurrentUserSid();
    return owner != nullptr && ((!user.empty() && ::EqualSid(owner, const_cast<unsigned char*>(user.data()))) ||
                                ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

// True when the access list lets anyone but the trusted writers write the file (no list at all
// lets everyone).
inline bool WritableByOthers(HANDLE handle) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                          &descriptor) != ERROR_SUCCESS) {
        return true;
    }
    const std::unique_ptr<void, LocalFreer> hold(descriptor);
    if (dacl == nullptr) return true;
    constexpr DWORD kWrites = FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC |
                              WRITE_OWNER | DELETE;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & kWrites) != 0 && !TrustedWriter(reinterpret_cast<PSID>(&allowed->SidStart))) return true;
    }
    return false;
}

// A security descriptor that gives the user and the system full control and nobody else any
// access, inherited by what is made inside (a folder's "owner only"). Null when it cannot be made.
inline std::unique_ptr<void, LocalFreer> OwnerOnlyDescriptor() {
    const std::vector<unsigned char>& user = CurrentUserSid();
    if (user.empty()) return nullptr;
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(const_cast<unsigned char*>(user.data()), &text)) return nullptr;
    const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(text) + L")(A;OICI;FA;;;SY)";
    ::LocalFree(text);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return nullptr;
    }
    return std::unique_ptr<void, LocalFreer>(descriptor);
}

}  // namespace Velmora::Platform
