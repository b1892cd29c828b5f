/*
 * Converts text between UTF-8 and UTF-16 and carries Windows error codes into the C++ error types.
 * win32_error wraps win32_error_code, which pairs the untouched code with a single category; that
 * category asks win32_error_text for the wording and errno_from_win32 for the portable meaning. A
 * caller can thus show the system's own message and still compare the error with std::errc values.
 */
#include "platform/wide_text.hpp"

#include <windows.h>

#include <cerrno>
#include <string>

namespace platform {

std::wstring to_wide(std::string_view utf8) {
  // The conversion call treats a length of 0 as an error, so empty text is answered here.
  if (utf8.empty()) return {};
  // The first call just measures, the second fills. With the length given, no NUL is counted or
  // written: the two bytes of "é" become one wchar_t.
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  // Sizes differ by direction: a surrogate pair, two wchar_t, becomes four bytes.
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), size, nullptr,
                        nullptr);
  return utf8;
}

// As wide as libuv's table, with the codes of a program that cannot run;
// what no errno fits (media and device faults among them) stays EIO, and
// win32_error_code keeps the system's own text beside it.
int errno_from_win32(unsigned long error) noexcept {
  switch (error) {
    // Names that are malformed or lie on a missing drive or network path count as absent, just
    // like a missing file.
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_ENVVAR_NOT_FOUND:
    case ERROR_MOD_NOT_FOUND:
    case ERROR_INVALID_REPARSE_DATA:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_NOACCESS:
    case ERROR_CANT_ACCESS_FILE:
    // A file held open or locked by another process reads as a denied access, not as EBUSY.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_PIPE_BUSY:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_CANNOT_MAKE:
    case ERROR_EA_TABLE_FULL:
    case ERROR_END_OF_MEDIA:
      return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_FLAGS:
      return EBADF;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_DATA:
    case ERROR_INSUFFICIENT_BUFFER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_SYMLINK_NOT_SUPPORTED:
    case ERROR_NEGATIVE_SEEK:
      return EINVAL;
    case ERROR_BUFFER_OVERFLOW:
      return EFAULT;
    case ERROR_META_EXPANSION_TOO_LONG:
      return E2BIG;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
    case ERROR_BAD_FORMAT:
      return ENOEXEC;
    case ERROR_BROKEN_PIPE:
    case ERROR_BAD_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_NOT_SUPPORTED:
      return ENOTSUP;
    case ERROR_OPERATION_ABORTED:
      return ECANCELED;
    case ERROR_SEM_TIMEOUT:
    // A wait's result rather than an error code, taken here so that a timed-out wait can be passed
    // in directly.
    case WAIT_TIMEOUT:
      return ETIMEDOUT;
    case ERROR_NO_UNICODE_TRANSLATION:
      return EILSEQ;
    case ERROR_NOT_CONNECTED:
      return ENOTCONN;
    case ERROR_CONNECTION_ABORTED:
      return ECONNABORTED;
    case ERROR_CONNECTION_REFUSED:
      return ECONNREFUSED;
    case ERROR_NETNAME_DELETED:
      return ECONNRESET;
    case ERROR_HOST_UNREACHABLE:
      return EHOSTUNREACH;
    case ERROR_NETWORK_UNREACHABLE:
      return ENETUNREACH;
    case ERROR_ADDRESS_ALREADY_ASSOCIATED:
      return EADDRINUSE;
    // Zero, the code for success, lands here too, so call this after a failure only.
    default:
      return EIO;
  }
}

std::string win32_error_text(unsigned long error) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence the
  // cast and the LocalFree below. IGNORE_INSERTS leaves marks such as %1 as they are, since no
  // arguments are passed for them.
  const DWORD size = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message = size > 0 ? to_utf8(std::wstring_view(buffer, size)) : std::string();
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages end in a line break, which would split the code from its text.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  const std::string code = "Windows error " + std::to_string(error);
  // Code 5 gives "Access is denied. (Windows error 5)" on an English system; a code without text
  // gives just "Windows error" and its number.
  return message.empty() ? code : message + " (" + code + ")";
}

namespace {

// The system's own text for the code, so a message does not say the error twice.
class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int error) const override { return win32_error_text(static_cast<unsigned long>(error)); }
  // Lets a portable comparison work: code 2, ERROR_FILE_NOT_FOUND, maps to ENOENT and so equals
  // std::errc::no_such_file_or_directory.
  std::error_condition default_error_condition(int error) const noexcept override {
    return {errno_from_win32(static_cast<unsigned long>(error)), std::generic_category()};
  }
};

}  // namespace

std::error_code win32_error_code(unsigned long error) noexcept {
  // Categories are compared by address, so all codes must share this one object.
  static const Win32Category category;
  return {static_cast<int>(error), category};
}

// Pass the code in as a value taken right after the failing call, as later calls may change
// GetLastError.
std::system_error win32_error(unsigned long error, const std::string& what) {
  return {win32_error_code(error), what};
}

}  // namespace platform
