#include "platform/unique_fd.hpp"

#include <windows.h>

#include <cerrno>

#include "platform/wide_text.hpp"

namespace platform {

int dup_uninheritable(int fd) noexcept {
  const int copy = ::_dup(fd);
  if (copy < 0) return -1;
  // _dup's handle is inheritable. Cleared at once; a child started in
  // between gets only the handles listed for it (platform::spawn).
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(copy));
  if (!::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0)) {
    const int error = errno_from_win32(::GetLastError());
    ::_close(copy);
    errno = error;
    return -1;
  }
  return copy;
}

}  // namespace platform
