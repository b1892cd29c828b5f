#include "file_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "platform/wide_text.hpp"
#else
#include <sys/file.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "file_at.hpp"
#include "platform/poll_until.hpp"

namespace vesk {
namespace {

// 0 when the lock is ours now, EWOULDBLOCK when another holds it, else the errno.
int try_lock(int fd) {
#ifdef _WIN32
  // Byte 0, exclusively; Windows drops the lock when the holder's handle goes.
  OVERLAPPED at{};
  if (::LockFileEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY,
                   0, 1, 0, &at)) {
    return 0;
  }
  const DWORD error = ::GetLastError();
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? EWOULDBLOCK : platform::errno_from_win32(error);
#else
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
#endif
}

}  // namespace

FileLock::FileLock(int dir, const char* name, const std::filesystem::path& shown,
                   std::chrono::milliseconds patience) {
  // Read-only: flock needs no write access, so no mode the file is given
  // (a umask of 0222 makes it 0400) shuts later runs out of it.
  Opened file = open_file_at(dir, name, shown, O_RDONLY | O_CREAT, 0600);
  if (!file.fd) throw FileError(file);
#ifndef _WIN32
  // Made under a umask that took even our read access: give it back, or the
  // next run could not open it.
  if ((file.st.st_mode & S_IRUSR) == 0 && ::fchmod(file.fd.get(), 0600) != 0) {
    throw std::system_error(errno, std::generic_category(), fmt::format("cannot open up {}", path_text(shown)));
  }
#endif
  // Polled rather than blocking: a holder that hangs must not hang every
  // later stop of the host with it.
  const bool locked = platform::poll_until(
      std::chrono::steady_clock::now() + patience, platform::quick_then_every_50ms, [&] {
        int err = try_lock(file.fd.get());
        while (err == EINTR) err = try_lock(file.fd.get());
        if (err != 0 && err != EWOULDBLOCK) {
          throw std::system_error(err, std::generic_category(), fmt::format("cannot lock {}", path_text(shown)));
        }
        return err == 0;
      });
  if (!locked) {
    throw std::runtime_error(fmt::format("{} stayed locked by another run for {} ms", path_text(shown), patience.count()));
  }
  fd_ = std::move(file.fd);
}

FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds patience)
    : FileLock(working_folder, path_text(path).c_str(), path, patience) {}

}  // namespace vesk
