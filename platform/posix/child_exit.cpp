#include "platform/child_exit.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/config.hpp"
#include "platform/pipe.hpp"
#include "platform/posix/fallback.hpp"

#if VESK_HAVE_PIDFD_OPEN
#include <sys/pidfd.h>
#elif VESK_HAVE_SYS_PIDFD_OPEN
#include <sys/syscall.h>
#elif VESK_HAVE_KQUEUE_PROC
#include <sys/event.h>
#include <sys/types.h>
#endif

namespace platform {
namespace {

// One child waited on. Its fields are the registering thread's until `state`
// is armed; from then on whoever moves it from armed to checking owns them.
struct Watch {
  static constexpr int free = 0, setting_up = 1, armed = 2, checking = 3;
  std::atomic<int> state{free};
  // Set by one who found the watch being checked: check again once it is armed.
  std::atomic<bool> recheck{false};
  pid_t child = 0;
  int write_end = -1;
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the SIGCHLD handler may use only lock-free atomics");

// As many children as the suite ever waits on at once, with room to spare;
// past it the caller asks waitpid now and then.
std::array<Watch, 256> watches;
struct sigaction previous_handler {};

// Async-signal-safe, as all below up to open_exit_fd_by_sigchld.
bool has_ended(pid_t child) noexcept {
  siginfo_t info{};
  int rc;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 &&
         errno == EINTR) {
  }
  // ECHILD: reaped already, so nobody needs the descriptor to wake.
  return rc != 0 || info.si_pid == child;
}

// True when the caller now checks the watch; false when nobody has to, or
// the one checking it will look again.
bool claim(Watch& watch) noexcept {
  int expected = Watch::armed;
  if (watch.state.compare_exchange_strong(expected, Watch::checking)) return true;
  if (expected != Watch::checking) return false;
  watch.recheck.store(true);
  expected = Watch::armed;
  return watch.state.compare_exchange_strong(expected, Watch::checking);
}

void check(Watch& watch) noexcept {
  if (!claim(watch)) return;
  while (true) {
    watch.recheck.store(false);
    if (has_ended(watch.child)) {
      // The pipe's end is what poll reports (POLLHUP); a byte written
      // would raise SIGPIPE once the reader has gone.
      ::close(watch.write_end);
      watch.write_end = -1;
      watch.state.store(Watch::free);
      return;
    }
    watch.state.store(Watch::armed);
    if (!watch.recheck.load() || !claim(watch)) return;
  }
}

void on_child_signal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  for (Watch& watch : watches) check(watch);
  // Whoever handled SIGCHLD before us still gets it.
  if ((previous_handler.sa_flags & SA_SIGINFO) != 0) {
    if (previous_handler.sa_sigaction != nullptr) previous_handler.sa_sigaction(signal, info, context);
  } else if (previous_handler.sa_handler != SIG_DFL && previous_handler.sa_handler != SIG_IGN) {
    previous_handler.sa_handler(signal);
  }
  errno = saved_errno;
}

int install_handler() noexcept {
  if (::sigaction(SIGCHLD, nullptr, &previous_handler) != 0) return errno;
  struct sigaction ours {};
  ours.sa_sigaction = on_child_signal;
  // Stops reach us only if they reached the handler before.
  ours.sa_flags = SA_SIGINFO | SA_RESTART | (previous_handler.sa_flags & SA_NOCLDSTOP);
  ::sigemptyset(&ours.sa_mask);
  return ::sigaction(SIGCHLD, &ours, nullptr) == 0 ? 0 : errno;
}

}  // namespace

namespace fallback {

int open_exit_fd_by_sigchld(pid_t child) noexcept {
  static std::once_flag once;
  static int install_error = 0;
  std::call_once(once, [] { install_error = install_handler(); });
  if (install_error != 0) {
    errno = install_error;
    return -1;
  }
  int ends[2];
  if (pipe_cloexec(ends) != 0) return -1;
  for (Watch& watch : watches) {
    int expected = Watch::free;
    if (!watch.state.compare_exchange_strong(expected, Watch::setting_up)) continue;
    watch.child = child;
    watch.write_end = ends[1];
    watch.state.store(Watch::armed);
    // It may have ended before the watch was armed, its signal gone already.
    check(watch);
    return ends[0];
  }
  ::close(ends[0]);
  ::close(ends[1]);
  errno = EAGAIN;
  return -1;
}

}  // namespace fallback

int open_exit_fd(pid_t child) noexcept {
#if VESK_HAVE_PIDFD_OPEN || VESK_HAVE_SYS_PIDFD_OPEN
#if VESK_HAVE_PIDFD_OPEN
  const int fd = ::pidfd_open(child, 0);
#else
  // The C library is older than its wrapper; the kernel may still have the call.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
#endif
  // A kernel older than the call: the handler does.
  if (fd < 0 && errno == ENOSYS) return fallback::open_exit_fd_by_sigchld(child);
  return fd;
#elif VESK_HAVE_KQUEUE_PROC
  // A kqueue is not inherited across fork, so no child we start holds it.
  const int queue = ::kqueue();
  if (queue < 0) return -1;
  struct kevent change {};
  EV_SET(&change, static_cast<uintptr_t>(child), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue, &change, 1, nullptr, 0, nullptr) == 0) return queue;
  const int error = errno;
  ::close(queue);
  // Some systems refuse to watch a child that has ended and waits to be
  // reaped; the handler's first check finds it ended.
  if (error == ESRCH) return fallback::open_exit_fd_by_sigchld(child);
  errno = error;
  return -1;
#else
  return fallback::open_exit_fd_by_sigchld(child);
#endif
}

}  // namespace platform
