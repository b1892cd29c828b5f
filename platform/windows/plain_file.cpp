#include "platform/plain_file.hpp"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/links.hpp"
#include "platform/path_text.hpp"
#include "platform/unique_handle.hpp"
#include "platform/wide_text.hpp"

namespace platform {
namespace {

SystemFailure failure_of(DWORD error) { return {errno_from_win32(error), win32_error_text(error)}; }

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

OpenedToRead open_to_read(const std::filesystem::path& path, bool follow_links) {
  OpenedToRead opened;
  // Asked of the entry before opening too: Wine opens no link itself.
  if (!follow_links && is_link(path)) {
    opened.link = true;
    opened.failure = {ELOOP, {}};
    return opened;
  }
  // Backup semantics, so that a folder opens too and is told for what it is.
  const DWORD no_follow = follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT;
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | no_follow, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    opened.absent = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    opened.failure = failure_of(error);
    return opened;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file.get()), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    opened.failure = {EMFILE, "no C runtime descriptor left"};
    return opened;
  }
  static_cast<void>(file.release());  // the descriptor owns it now
  opened.fd.reset(fd);
  return opened;
}

// Only a disk file can be a regular file; a pipe or a console would block a read.
bool file_facts(int fd, FileFacts& facts, SystemFailure& failure) {
  const HANDLE file = handle_of(fd);
  if (const DWORD type = ::GetFileType(file); type != FILE_TYPE_DISK) {
    facts.type = type == FILE_TYPE_PIPE   ? FileType::fifo
                 : type == FILE_TYPE_CHAR ? FileType::character_device
                                          : FileType::unknown;
    return true;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) {
    failure = failure_of(::GetLastError());
    return false;
  }
  // Opened as itself, a link is told by the handle.
  facts.type = is_link_open(file, info.dwFileAttributes)                 ? FileType::link
               : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileType::folder
                                                                         : FileType::regular;
  facts.size = facts.type == FileType::regular ? (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow : 0;
  return true;
}

long long read_some(int fd, char* buffer, std::size_t size, SystemFailure& failure) {
  DWORD n = 0;
  if (::ReadFile(handle_of(fd), buffer, static_cast<DWORD>(std::min<std::size_t>(size, 1U << 30)), &n, nullptr)) {
    return n;
  }
  failure = failure_of(::GetLastError());
  return -1;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // The error is taken before the message is formed, which could change it.
  const auto fail = [&](DWORD error, const char* what) {
    throw win32_error(error, std::string("cannot ") + what + " " + path_text(path));
  };
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) fail(::GetLastError(), "create");
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 30));
    DWORD n = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &n, nullptr)) fail(::GetLastError(), "write");
    bytes.remove_prefix(n);
  }
  // Closing a disk file reports nothing that WriteFile did not.
}

}  // namespace platform
