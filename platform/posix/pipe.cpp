/*
 * Makes close-on-exec pipes, in one step with pipe2 or else with pipe and fcntl under a shared
 * hold on a process-wide lock. Several threads can make pipes at once, but none while the lock is
 * held exclusively.
 */
#include "platform/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/config.hpp"
#include "platform/posix/cloexec_gap.hpp"
#include "platform/posix/fallback.hpp"

namespace platform {

namespace detail {

std::shared_mutex& cloexec_gap_lock() noexcept {
  static std::shared_mutex lock;
  return lock;
}

int pipe_then_cloexec(int fds[2]) noexcept {
  if (::pipe(fds) != 0) return -1;
  for (int end : {fds[0], fds[1]}) {
    if (::fcntl(end, F_SETFD, FD_CLOEXEC) != 0) {
      // close may change errno, so fcntl's error is kept across both calls.
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = err;
      return -1;
    }
  }
  return 0;
}

}  // namespace detail

namespace fallback {

int pipe_cloexec(int fds[2]) noexcept {
  const std::shared_lock gap(detail::cloexec_gap_lock());
  return detail::pipe_then_cloexec(fds);
}

}  // namespace fallback

int pipe_cloexec(int fds[2]) noexcept {
#if VESK_HAVE_PIPE2
  return ::pipe2(fds, O_CLOEXEC);
#else
  return fallback::pipe_cloexec(fds);
#endif
}

}  // namespace platform
