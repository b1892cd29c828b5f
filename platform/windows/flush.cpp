#include "platform/flush.hpp"

#include <io.h>
#include <windows.h>

#include <cerrno>

#include "platform/wide_text.hpp"

namespace platform {

int flush_to_storage(int fd) noexcept {
  // Given a negative descriptor, MSVC's runtime calls its invalid-parameter
  // handler, which by default ends the program.
  const auto handle = fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // As fsync refuses a pipe, and flushing one would wait for its reader.
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    errno = EINVAL;
    return -1;
  }
  // Windows cannot flush a folder; renames and removals are made with
  // write-through instead (MoveFileExW with MOVEFILE_WRITE_THROUGH).
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return 0;
  }
  if (::FlushFileBuffers(handle)) return 0;
  errno = errno_from_win32(::GetLastError());
  return -1;
}

}  // namespace platform
