#include "platform/entry_at.hpp"

#include <winternl.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include "platform/links.hpp"

namespace platform {
namespace {

constexpr ULONG share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The entry itself, never what a link or junction points to.
constexpr ULONG entry_options = FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT;

constexpr NTSTATUS status_invalid_parameter = static_cast<NTSTATUS>(0xC000000DL);
constexpr NTSTATUS status_delete_pending = static_cast<NTSTATUS>(0xC0000056L);
// FileDispositionInfoEx, which MinGW declares only for newer targets.
constexpr auto disposition_ex_class = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

}  // namespace

// OBJ_DONT_REPARSE refuses a reparse point on the way; a Windows older than
// 10 1709 rejects the flag, and the open goes without it (a walk checks the
// identity of what it opened anyway).
DWORD open_entry_at(HANDLE parent, std::wstring_view name, ACCESS_MASK access, UniqueHandle& entry) {
  static std::atomic<ULONG> dont_reparse = OBJ_DONT_REPARSE;
  UNICODE_STRING text{};
  text.Buffer = const_cast<wchar_t*>(name.data());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  for (;;) {
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = sizeof attributes;
    attributes.RootDirectory = parent;
    attributes.ObjectName = &text;
    attributes.Attributes = OBJ_CASE_INSENSITIVE | dont_reparse;
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    const NTSTATUS status = ::NtOpenFile(&opened, access, &attributes, &io, share_all, entry_options);
    if (status >= 0) {
      entry.reset(opened);
      return 0;
    }
    if (status == status_invalid_parameter && dont_reparse.exchange(0) != 0) continue;
    if (status == status_delete_pending) return ERROR_FILE_NOT_FOUND;
    const DWORD error = ::RtlNtStatusToDosError(status);
    return error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : error;
  }
}

DWORD open_folder(const std::filesystem::path& path, ACCESS_MASK access, bool as_itself, UniqueHandle& folder) {
  folder.reset(::CreateFileW(path.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | (as_itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr));
  return folder ? 0 : ::GetLastError();
}

DWORD entry_status(HANDLE entry, EntryStatus& status) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(entry, &info)) return ::GetLastError();
  status.attributes = info.dwFileAttributes;
  status.identity = {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  status.link = is_link_open(entry, info.dwFileAttributes);
  status.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !status.link;
  return 0;
}

DWORD entry_full_name(HANDLE entry, std::wstring& name) {
  std::vector<std::uint64_t> buffer((sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t)) / sizeof(std::uint64_t));
  for (;;) {
    const auto bytes = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
    auto* info = reinterpret_cast<FILE_NAME_INFO*>(buffer.data());
    if (::GetFileInformationByHandleEx(entry, FileNameInfo, info, bytes)) {
      name.assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
      return 0;
    }
    const DWORD error = ::GetLastError();
    // Past 32,767 characters, reached by relative opens: the length is told.
    if (error != ERROR_MORE_DATA || info->FileNameLength + sizeof(FILE_NAME_INFO) <= bytes) return error;
    buffer.resize((info->FileNameLength + sizeof(FILE_NAME_INFO)) / sizeof(std::uint64_t) + 1);
  }
}

bool full_name_is(std::wstring_view opened, std::wstring_view folder, std::wstring_view name) {
  std::wstring expected(folder);
  if (expected.empty() || expected.back() != L'\\') expected += L'\\';
  expected += name;
  return ::CompareStringOrdinal(opened.data(), static_cast<int>(opened.size()), expected.data(),
                                static_cast<int>(expected.size()), TRUE) == CSTR_EQUAL;
}

DWORD delete_entry(HANDLE entry, std::uint32_t attributes) {
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                 FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  if (::SetFileInformationByHandle(entry, disposition_ex_class, &posix, sizeof posix)) return 0;
  DWORD error = ::GetLastError();
  // Before Windows 10 1809, on FAT, and under Wine (8) the class or a flag is refused.
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION) {
    return error;
  }
  FILE_DISPOSITION_INFO classic{TRUE};
  if (::SetFileInformationByHandle(entry, FileDispositionInfo, &classic, sizeof classic)) return 0;
  error = ::GetLastError();
  // Without POSIX semantics Windows refuses to delete a read-only entry.
  if (error != ERROR_ACCESS_DENIED || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return error;
  FILE_BASIC_INFO basic{};  // times left at 0: unchanged
  basic.FileAttributes = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY |
                                                          FILE_ATTRIBUTE_REPARSE_POINT);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(entry, FileBasicInfo, &basic, sizeof basic)) return ::GetLastError();
  if (::SetFileInformationByHandle(entry, FileDispositionInfo, &classic, sizeof classic)) return 0;
  return ::GetLastError();
}

}  // namespace platform
