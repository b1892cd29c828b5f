// Files and folders below a held folder, on Windows. A held folder is a
// handle opened without delete sharing, so it can be neither renamed nor
// removed while vesk holds it; a name below it is opened by the folder's own
// path (read from the handle) and the name, never through a link (a
// name-surrogate reparse point: symbolic link or junction), and only when it
// is on disk.
#include "file_at.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "file_at_shared.hpp"
#include "platform/links.hpp"
#include "platform/list_dir.hpp"
#include "platform/poll_until.hpp"
#include "platform/wide_text.hpp"

namespace vesk {
namespace {

using file_at_shared::open_problem;

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

void set_errno_from_last_error() { errno = platform::errno_from_win32(::GetLastError()); }

// The folder's own path, as the system names it now; empty with errno set.
std::wstring folder_path(int dir) {
  const HANDLE folder = handle_of(dir);
  if (folder == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return {};
  }
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = ::GetFinalPathNameByHandleW(folder, path.data(), static_cast<DWORD>(path.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (size == 0) {
      set_errno_from_last_error();
      return {};
    }
    if (size < path.size()) {
      path.resize(size);
      return path;
    }
    path.resize(size);
  }
}

// One name inside a folder: a separator or a step up would leave it.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

// The wide path of `name` in `dir` (working_folder: `name` is a path);
// empty with errno set when there is none.
std::wstring wide_path_at(int dir, const char* name) {
  if (dir == working_folder) return platform::to_wide(name);
  if (!is_plain_name(name)) {
    errno = EINVAL;
    return {};
  }
  std::wstring path = folder_path(dir);
  if (path.empty()) return {};
  if (path.back() != L'\\') path += L'\\';
  return path + platform::to_wide(name);
}

std::string_view kind_of(const BY_HANDLE_FILE_INFORMATION& info, DWORD file_type, bool link) {
  if (link) return "a symbolic link";
  if (file_type != FILE_TYPE_DISK) return file_type == FILE_TYPE_PIPE ? "a pipe" : "a device";
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "a folder";
  return "a file";
}

// Opens `path` with `access` and `disposition`; a held folder shares no
// delete, a file shares all, so replacing it by rename stays possible.
// `follow`: reparse points on the way and at the end are the user's choice.
Opened open_native(const std::wstring& path, int flags, DWORD access, DWORD disposition, bool folder,
                   bool follow, const std::filesystem::path& shown, std::string_view expected) {
  Opened opened;
  if (path.empty()) {
    opened.error = errno;
    opened.problem = open_problem(opened.error, shown);
    return opened;
  }
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (folder ? 0 : FILE_SHARE_DELETE);
  const DWORD attributes =
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  const HANDLE handle =
      ::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, share, nullptr, disposition, attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    opened.error = platform::errno_from_win32(::GetLastError());
    opened.problem = open_problem(opened.error, shown);
    return opened;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), (flags & (_O_WRONLY | _O_RDWR)) | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(handle);
    opened.error = EMFILE;
    opened.problem = open_problem(opened.error, shown);
    return opened;
  }
  opened.fd.reset(fd);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) {
    set_errno_from_last_error();
    opened.error = errno;
    opened.problem = open_problem(opened.error, shown);
    opened.fd.reset();
    return opened;
  }
  const std::string_view kind =
      kind_of(info, ::GetFileType(handle), platform::is_link_open(handle, info.dwFileAttributes));
  if (kind != (folder ? "a folder" : "a file")) {
    opened.problem = fmt::format("{} is {}, not a {}", path_text(shown), kind, expected);
    opened.fd.reset();
    return opened;
  }
  opened.st.folder = folder;
  opened.st.st_size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  opened.st.st_nlink = info.nNumberOfLinks;
  opened.st.volume = info.dwVolumeSerialNumber;
  opened.st.file_index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  opened.st.write_time =
      (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime;
  return opened;
}

}  // namespace

FileError::FileError(const Opened& failed)
    : std::system_error(failed.error != 0 ? failed.error : EINVAL, std::generic_category()),
      problem_(failed.problem) {}

Opened open_dir(const std::filesystem::path& path) {
  return open_native(path.wstring(), _O_RDONLY, GENERIC_READ, OPEN_EXISTING, /*folder=*/true, /*follow=*/true,
                     path, "folder");
}

Opened open_dir_at(int dir, const char* name, const std::filesystem::path& shown, bool /*path_only*/) {
  return open_native(wide_path_at(dir, name), _O_RDONLY, GENERIC_READ, OPEN_EXISTING, /*folder=*/true,
                     /*follow=*/false, shown, "folder");
}

Opened open_file_at(int dir, const char* name, const std::filesystem::path& shown, int flags, mode_t /*mode*/,
                    bool written_later) {
  const int access_mode = flags & (_O_RDONLY | _O_WRONLY | _O_RDWR);
  const bool truncate = (flags & _O_TRUNC) != 0;
  const bool creates = (flags & _O_CREAT) != 0;
  const bool writes = written_later || truncate || creates || access_mode != _O_RDONLY;
  const DWORD access = access_mode == _O_WRONLY ? GENERIC_WRITE
                       : access_mode == _O_RDWR ? GENERIC_READ | GENERIC_WRITE
                                                : GENERIC_READ;
  const DWORD disposition = !creates                   ? OPEN_EXISTING
                            : (flags & _O_EXCL) != 0 ? CREATE_NEW
                                                       : OPEN_ALWAYS;
  Opened opened = open_native(wide_path_at(dir, name), access_mode, access, disposition, /*folder=*/false,
                              /*follow=*/false, shown, "regular file");
  if (!opened.fd || !writes) return opened;
  file_at_shared::keep_for_writing(opened, shown, truncate);
  return opened;
}

DirListing list_dir(int dir) {
  const HANDLE folder = handle_of(dir);
  if (folder == INVALID_HANDLE_VALUE) {
    DirListing listing;
    listing.error = EBADF;
    return listing;
  }
  return platform::list_dir(folder);
}

EntryAt entry_at(int dir, const char* name) {
  const std::wstring path = wide_path_at(dir, name);
  if (path.empty()) return {errno, EntryKind::other};
  // The attributes of the name itself: a reparse point is not followed.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    return {platform::errno_from_win32(::GetLastError()), EntryKind::other};
  }
  const DWORD attributes = data.dwFileAttributes;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && platform::is_link(path);
  return {0, platform::entry_kind(attributes, link)};
}

int remove_at(int dir, const char* name) {
  const std::wstring path = wide_path_at(dir, name);
  if (path.empty()) return -1;
  if (::DeleteFileW(path.c_str())) return 0;
  set_errno_from_last_error();
  return -1;
}

int rename_at(int dir, const char* from, const char* to) {
  const std::wstring source = wide_path_at(dir, from);
  const std::wstring target = source.empty() ? std::wstring() : wide_path_at(dir, to);
  if (target.empty()) return -1;
  // Windows refuses to replace a file that another process has open, delete
  // sharing or not: a stop reading the sentinel before the lock holds it for
  // a moment. Such a refusal is retried for a bounded time before it counts;
  // a file held for good (or read-only) still fails, only later.
  constexpr auto patience = std::chrono::milliseconds(2000);
  DWORD error = 0;
  platform::poll_until(std::chrono::steady_clock::now() + patience, platform::quick_then_every_50ms, [&] {
    // Write-through: the rename is on disk when this returns, as a folder's
    // flush makes it on POSIX.
    if (::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      error = 0;
      return true;
    }
    error = ::GetLastError();
    return error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION;
  });
  if (error == 0) return 0;
  errno = platform::errno_from_win32(error);
  return -1;
}

std::string full_path_at(int dir, const char* name) { return platform::to_utf8(wide_path_at(dir, name)); }

std::string file_identity(const FileStatus& st) {
  return fmt::format("{}:{}:{}:{}", st.volume, st.file_index, st.write_time, st.st_size);
}

}  // namespace vesk
