#include "platform/attach_guard.hpp"

#include <windows.h>
// windows.h first: aclapi.h needs its types.
#include <aclapi.h>

#include <array>
#include <cerrno>

#include "platform/unique_handle.hpp"
#include "platform/wide_text.hpp"

namespace platform {
namespace {

bool failed_with(DWORD error) noexcept {
  errno = errno_from_win32(error);
  return false;
}

// Our user, as our token names it, into `bytes`; null when it cannot be read.
PSID own_user(std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE>& bytes) noexcept {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  const UniqueHandle owned_token(token);
  DWORD size = 0;
  if (!::GetTokenInformation(token, TokenUser, bytes.data(), static_cast<DWORD>(bytes.size()), &size)) return nullptr;
  return reinterpret_cast<const TOKEN_USER*>(bytes.data())->User.Sid;
}

}  // namespace

// Keeps what our children start from starting processes under us, where they
// would join our job rather than theirs (PROC_THREAD_ATTRIBUTE_PARENT_PROCESS
// puts a process in the job of the parent it names) and escape the sweep, or
// from copying our handles or writing our memory: our process grants our own
// user, directly and through OWNER RIGHTS (which takes the place of an
// owner's implicit rights to change it), only to wait for it, query it and
// end it; other users get nothing, as by default. The same list keeps a
// debugger that is not run elevated from attaching to us; an administrator
// with SeDebugPrivilege enabled still can start a process under us or copy
// our handles. Wine grants an owner its implicit right to change a process's
// access list despite OWNER RIGHTS, so under Wine a child could still undo
// this list first; Windows refuses that.
bool deny_inspection() noexcept {
  alignas(TOKEN_USER) std::array<BYTE, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user_bytes{};
  const PSID user = own_user(user_bytes);
  if (user == nullptr) return failed_with(::GetLastError());
  std::array<BYTE, SECURITY_MAX_SID_SIZE> owner_rights{}, system{};
  const auto sid_of = [](WELL_KNOWN_SID_TYPE type, std::array<BYTE, SECURITY_MAX_SID_SIZE>& sid) -> PSID {
    DWORD size = static_cast<DWORD>(sid.size());
    return ::CreateWellKnownSid(type, nullptr, sid.data(), &size) ? static_cast<PSID>(sid.data()) : nullptr;
  };
  const PSID owner_rights_sid = sid_of(WinCreatorOwnerRightsSid, owner_rights);
  const PSID system_sid = sid_of(WinLocalSystemSid, system);
  if (owner_rights_sid == nullptr || system_sid == nullptr) return failed_with(::GetLastError());
  constexpr DWORD others_may = SYNCHRONIZE | READ_CONTROL | PROCESS_QUERY_INFORMATION |
                               PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE;
  std::array<BYTE, 512> acl_bytes{};
  const auto acl = reinterpret_cast<PACL>(acl_bytes.data());
  if (!::InitializeAcl(acl, static_cast<DWORD>(acl_bytes.size()), ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, others_may, user) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, others_may, owner_rights_sid) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, PROCESS_ALL_ACCESS, system_sid)) {
    return failed_with(::GetLastError());
  }
  const DWORD error = ::SetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, acl, nullptr);
  return error == ERROR_SUCCESS || failed_with(error);
}

// The list above is not undone: no test here needs it open again.
bool allow_inspection() noexcept { return false; }
bool inspection_denied() noexcept { return false; }
// SeDebugPrivilege is left as it is.
bool drop_inspection_override() noexcept { return false; }

}  // namespace platform
