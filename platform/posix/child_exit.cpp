#include "platform/child_exit.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/config.hpp"

#if VESK_HAVE_PIDFD_OPEN
#include <sys/pidfd.h>
#elif VESK_HAVE_SYS_PIDFD_OPEN
#include <sys/syscall.h>
#endif

namespace platform {

int open_exit_fd(pid_t child) noexcept {
#if VESK_HAVE_PIDFD_OPEN
  return ::pidfd_open(child, 0);
#elif VESK_HAVE_SYS_PIDFD_OPEN
  // The C library is older than its wrapper; the kernel may still have the call.
  return static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
#else
  static_cast<void>(child);
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace platform
