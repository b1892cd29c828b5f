/*
 * Opens files for checked reading, writes whole files and makes directory links, straight through
 * the Win32 API. open_checked turns away, one test after another, what is not a readable regular
 * file within the bound, noting in the FileCheck what it found and an errno value; what passes
 * comes back as a C runtime descriptor. read_some then takes the Windows handle out of that
 * descriptor and reads through it. Failures travel differently elsewhere: write_file throws, while
 * make_directory_link returns an error code.
 */
#include "testkit/files.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <system_error>

#include <fmt/format.h>

#include "platform/is_link.hpp"
#include "platform/path_text.hpp"
#include "platform/unique_handle.hpp"
#include "platform/wide_text.hpp"
#include "testkit/file_reading.hpp"

namespace testkit {
namespace {

using platform::UniqueHandle;

// Asked only once FILE_TYPE_DISK is ruled out, so the last line stands for whatever is neither
// pipe nor character device.
std::string kind_of(DWORD type) {
  if (type == FILE_TYPE_PIPE) return "a FIFO";
  if (type == FILE_TYPE_CHAR) return "a character device";
  return "a file of an unknown type";
}

}  // namespace

namespace file_reading {

// Only a disk file counts as a regular file.
UniqueFd open_checked(const std::filesystem::path& path, std::size_t bound, Links links, FileCheck& check) {
  // Asked of the entry before opening too: Wine opens no link itself.
  if (links == Links::not_followed && is_link(path)) {
    check.found = "a link";
    check.error = ELOOP;
    return {};
  }
  // Backup semantics, so that a folder opens too and is named for what it is.
  const DWORD no_follow = links == Links::not_followed ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  // Sharing all three kinds of access lets the open succeed while another process has the file
  // open for writing or deleting.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | no_follow, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    check.absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    check.found = check.absent ? "nothing"
                               : fmt::format("a file that cannot be opened ({})", platform::win32_error_text(error));
    check.error = platform::errno_from_win32(error);
    return {};
  }
  // A pipe or a console would block a read; only a disk file is read.
  if (const DWORD type = ::GetFileType(file.get()); type != FILE_TYPE_DISK) {
    check.found = kind_of(type);
    check.error = EINVAL;
    return {};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) {
    const DWORD error = ::GetLastError();
    check.found = fmt::format("a file whose type cannot be read ({})", platform::win32_error_text(error));
    check.error = platform::errno_from_win32(error);
    return {};
  }
  // Catches a link put there after the first look: opened without following, the handle is the
  // link's own. This comes before the directory test because a directory link carries the
  // directory attribute too.
  if (no_follow != 0 && platform::is_link_open(file.get(), info.dwFileAttributes)) {
    check.found = "a link";
    check.error = ELOOP;
    return {};
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    check.found = "a directory";
    check.error = EISDIR;
    return {};
  }
  // Widened before the shift, which would otherwise exceed 32 bits: a high part of 1 and a low
  // part of 5 give 4294967301. A size equal to the bound passes.
  const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > bound) {
    check.found = file_reading::past_bound(size, bound, false);
    check.error = EFBIG;
    return {};
  }
  // On success the descriptor closes the handle, so `file` must let go of it or it would be closed
  // twice; on failure `file` still owns it.
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    check.found = "a file that cannot be opened (no C runtime descriptor left)";
    check.error = EMFILE;
    return {};
  }
  static_cast<void>(file.release());  // the descriptor owns it now
  check.readable = true;
  return UniqueFd(fd);
}

// Returns the bytes read, 0 at the end of the file, or -1 with `check` overwritten. One call asks
// for at most 1 GiB, so that the count fits a DWORD; fewer bytes than `size` is no error.
long long read_some(int fd, char* buffer, std::size_t size, FileCheck& check) {
  DWORD n = 0;
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (::ReadFile(handle, buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30)), &n, nullptr)) return n;
  const DWORD error = ::GetLastError();
  check = {false, false, fmt::format("a regular file that cannot be read ({})", platform::win32_error_text(error)),
           platform::errno_from_win32(error)};
  return -1;
}

}  // namespace file_reading

// Replaces an existing file's content; empty `bytes` leaves an empty file. A write that fails
// midway leaves what was written so far.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // The error is taken before the message is formed, which could change it.
  const auto fail = [&](DWORD error, std::string_view what) {
    throw platform::win32_error(error, fmt::format("cannot {} {}", what, platform::path_text(path)));
  };
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) fail(::GetLastError(), "create");
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
    DWORD n = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &n, nullptr)) fail(::GetLastError(), "write");
    // Advances by what was really written, so a short write goes on where it stopped.
    bytes.remove_prefix(n);
  }
  // Closing a disk file reports nothing that WriteFile did not.
}

// Makes an empty folder, then turns it into a mount point. If `link` already exists, creating the
// folder fails and what is there stays untouched.
std::error_code make_directory_link(const std::filesystem::path& target, const std::filesystem::path& link) noexcept {
  // A mount point's reparse data: the NT name (\??\C:\...) and the name shown,
  // each ending in a NUL.
  std::error_code absolute_error;
  const std::wstring shown = std::filesystem::absolute(target, absolute_error).native();
  if (absolute_error) return absolute_error;
  const std::wstring nt_name = L"\\??\\" + shown;
  // In bytes, both NULs included. For C:\t the names have 8 and 4 characters: (9 + 5) * 2 = 28, so
  // `data` takes 44 bytes.
  const std::size_t names = (nt_name.size() + 1 + shown.size() + 1) * sizeof(wchar_t);
  // Keeps each length and offset within 16 bits, and the whole buffer below the 16 KiB Windows
  // allows for reparse data.
  if (names > 16000) return std::make_error_code(std::errc::filename_too_long);
  std::vector<unsigned char> data(8 + 8 + names);
  const auto put16 = [&](std::size_t at, std::size_t value) {
    const auto word = static_cast<std::uint16_t>(value);
    std::memcpy(data.data() + at, &word, 2);
  };
  const std::uint32_t tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(data.data(), &tag, 4);
  // The length leaves out the 8-byte header: 36 for C:\t, whose shown name then starts at offset
  // 18, counted from byte 16.
  put16(4, data.size() - 8);
  put16(8, 0);                                              // the NT name's offset
  put16(10, nt_name.size() * sizeof(wchar_t));              // its length
  put16(12, (nt_name.size() + 1) * sizeof(wchar_t));        // the shown name's offset
  put16(14, shown.size() * sizeof(wchar_t));                // its length
  std::memcpy(data.data() + 16, nt_name.c_str(), (nt_name.size() + 1) * sizeof(wchar_t));
  std::memcpy(data.data() + 16 + (nt_name.size() + 1) * sizeof(wchar_t), shown.c_str(),
              (shown.size() + 1) * sizeof(wchar_t));

  if (!::CreateDirectoryW(link.c_str(), nullptr)) return platform::win32_error_code(::GetLastError());
  DWORD error = 0;
  {
    // The inner scope closes this handle before the folder is removed on failure; opened without
    // sharing, it would block the removal.
    UniqueHandle folder(::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    DWORD returned = 0;
    if (!folder) {
      error = ::GetLastError();
    } else if (!::DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()),
                                  nullptr, 0, &returned, nullptr)) {
      error = ::GetLastError();
    }
  }
  if (error == 0) return {};
  ::RemoveDirectoryW(link.c_str());
  return platform::win32_error_code(error);
}

}  // namespace testkit
