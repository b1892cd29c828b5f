/*
 * Converts text between UTF-8 and UTF-16, and turns Win32 error codes into errno values, messages
 * and standard error objects. The error category joins the two halves: its messages come from
 * win32_error_text, which uses to_utf8, and its comparisons go through errno_from_win32. Nothing
 * here reads GetLastError(), so a caller must fetch the code before another call can change it.
 */
#include "platform/wide_text.hpp"

#include <windows.h>

#include <cerrno>
#include <string>

namespace platform {

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures, the second fills. With an explicit length no terminator is
  // counted: the two bytes C3 A9 give size 1. Flags of 0 let invalid input be replaced instead of
  // refused.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  // For CP_UTF8 the last two arguments, default character and its flag, have to be null, or the
  // call fails.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr,
                        nullptr);
  return utf8;
}

int errno_from_win32(unsigned long error) noexcept {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    default:
      return EIO;
  }
}

std::string win32_error_text(unsigned long error) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `buffer`, hence
  // the cast and the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 as they are, since
  // no arguments are passed.
  const DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message = size > 0 ? to_utf8(std::wstring_view(buffer, size)) : std::string();
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  const std::string code = "Windows error " + std::to_string(error);
  return message.empty() ? code : message + " (" + code + ")";
}

namespace {

// The system's own text for the code, so a message does not say the error twice.
class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int error) const override { return win32_error_text(static_cast<unsigned long>(error)); }
  // Lets a code be compared with std::errc: ERROR_FILE_NOT_FOUND maps to ENOENT, so it equals
  // no_such_file_or_directory.
  std::error_condition default_error_condition(int error) const noexcept override {
    return {errno_from_win32(static_cast<unsigned long>(error)), std::generic_category()};
  }
};

}  // namespace

std::error_code win32_error_code(unsigned long error) noexcept {
  // Categories compare by address and an error_code only points to its own, so one static object
  // serves every call.
  static const Win32Category category;
  return {static_cast<int>(error), category};
}

std::system_error win32_error(unsigned long error, const std::string& what) {
  return {win32_error_code(error), what};
}

}  // namespace platform
