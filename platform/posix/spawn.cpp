#include "platform/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include <cerrno>
#include <mutex>

#include "platform/config.hpp"
#include "platform/pipe.hpp"
#include "platform/posix/cloexec_gap.hpp"
#include "platform/posix/fallback.hpp"

namespace platform {
namespace {

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// In the forked child: makes `fd` its descriptor `target`, kept across exec.
bool install(int fd, int target) {
  if (fd != target) return ::dup2(fd, target) == target;
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

// In the forked child, once its stdio is in place: closes every descriptor
// above 2 but `report` (close-on-exec, so the exec closes it too), even one we
// inherited without close-on-exec. Moves `report` to 3 to leave one range.
void close_inherited(int& report, int limit) {
  if (report != 3) {
    if (::dup2(report, 3) != 3 || ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) return;
    report = 3;
  }
#if VESK_HAVE_CLOSE_RANGE
  if (::close_range(4, UINT_MAX, 0) == 0) return;
#elif VESK_HAVE_CLOSEFROM
  static_cast<void>(limit);
  ::closefrom(4);
  return;
#endif
  fallback::close_descriptors_from(4, limit);
}

// In the forked child, where only async-signal-safe calls are allowed: sets
// up what posix_spawn would and becomes `program`. Returns only on failure.
// `report` is the pipe end the caller tells a failure through.
int become(const char* program, short flags, const sigset_t& defaults, const sigset_t& mask,
           const sigset_t& parent_mask, pid_t group, ChildStdio stdio, const char* working_dir,
           char* const argv[], char* const envp[], int& report, int descriptor_limit) {
  // Where our own stdio was closed the pipe may sit at 0 to 2, which the child's takes.
  if (report < 3) {
    const int moved = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return errno;
    report = moved;
  }
  // A handler of ours must not run in the child: back to the default, as exec would do.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    const bool to_default = (flags & POSIX_SPAWN_SETSIGDEF) != 0 && ::sigismember(&defaults, signal) == 1;
    if (to_default || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
      struct sigaction reset {};
      reset.sa_handler = SIG_DFL;
      ::sigemptyset(&reset.sa_mask);
      ::sigaction(signal, &reset, nullptr);
    }
  }
  if ((flags & POSIX_SPAWN_SETPGROUP) != 0 && ::setpgid(0, group) != 0) return errno;
  if (!install(stdio.in, STDIN_FILENO) || !install(stdio.out, STDOUT_FILENO) ||
      !install(stdio.err, STDERR_FILENO)) {
    return errno;
  }
  close_inherited(report, descriptor_limit);
  if (working_dir != nullptr && ::chdir(working_dir) != 0) return errno;
  if (::sigprocmask(SIG_SETMASK, (flags & POSIX_SPAWN_SETSIGMASK) != 0 ? &mask : &parent_mask, nullptr) != 0) {
    return errno;
  }
  ::execve(program, argv, envp);
  return errno;
}

}  // namespace

namespace fallback {

void close_descriptors_from(int lowest, int limit) noexcept {
  for (int fd = lowest; fd < limit; ++fd) ::close(fd);
}

int spawn_by_fork(pid_t& pid, const char* program, const posix_spawnattr_t& attr, ChildStdio stdio,
                  const char* working_dir, char* const argv[], char* const envp[]) noexcept {
  return spawn_by(::fork, pid, program, attr, stdio, working_dir, argv, envp);
}

int spawn_by(pid_t (*fork_call)(), pid_t& pid, const char* program, const posix_spawnattr_t& attr, ChildStdio stdio,
             const char* working_dir, char* const argv[], char* const envp[]) noexcept {
  short flags = 0;
  sigset_t defaults, mask, everything, parent_mask;
  pid_t group = 0;
  ::posix_spawnattr_getflags(&attr, &flags);
  // Only the settings our callers use; scheduling and user ids are not copied.
  if ((flags & ~(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP)) != 0) return ENOTSUP;
  ::posix_spawnattr_getsigdefault(&attr, &defaults);
  ::posix_spawnattr_getsigmask(&attr, &mask);
  ::posix_spawnattr_getpgroup(&attr, &group);

  // The child tells an exec failure through this pipe; a successful exec
  // closes it. spawn holds the gap lock already where pipes take it.
  // sysconf is not async-signal-safe: the loop's bound is found here.
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int descriptor_limit = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 1024;
  int report[2];
  if ((VESK_HAVE_PIPE2 ? pipe_cloexec(report) : detail::pipe_then_cloexec(report)) != 0) return errno;
  // No signal may reach a handler of ours in the child before it has reset them.
  ::sigfillset(&everything);
  ::pthread_sigmask(SIG_SETMASK, &everything, &parent_mask);
  const pid_t child = fork_call();
  if (child == 0) {
    ::close(report[0]);
    int report_end = report[1];
    const int err = become(program, flags, defaults, mask, parent_mask, group, stdio, working_dir, argv, envp,
                           report_end, descriptor_limit);
    while (::write(report_end, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &parent_mask, nullptr);
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    return fork_error;
  }
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(report[0], &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return child_error;
  }
  pid = child;
  return 0;
}

}  // namespace fallback

int spawn(pid_t& pid, const char* program, const posix_spawnattr_t& attr, ChildStdio stdio,
          const char* working_dir, char* const argv[], char* const envp[]) noexcept {
  // Pipes made without pipe2 are not close-on-exec for a moment: not now.
  std::unique_lock<std::shared_mutex> gap;
  if (!VESK_HAVE_PIPE2) gap = std::unique_lock(detail::cloexec_gap_lock());
#if !VESK_HAVE_SPAWN_ADDCLOSEFROM_NP
  // posix_spawn cannot close what we inherited without close-on-exec.
  return fallback::spawn_by_fork(pid, program, attr, stdio, working_dir, argv, envp);
#else
#if !VESK_HAVE_SPAWN_ADDCHDIR && !VESK_HAVE_SPAWN_ADDCHDIR_NP
  if (working_dir != nullptr) return fallback::spawn_by_fork(pid, program, attr, stdio, working_dir, argv, envp);
#endif
  FileActions actions;
  int rc = ::posix_spawn_file_actions_adddup2(actions.get(), stdio.in, STDIN_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), stdio.out, STDOUT_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(actions.get(), stdio.err, STDERR_FILENO);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#if VESK_HAVE_SPAWN_ADDCHDIR
  if (rc == 0 && working_dir != nullptr) rc = ::posix_spawn_file_actions_addchdir(actions.get(), working_dir);
#elif VESK_HAVE_SPAWN_ADDCHDIR_NP
  if (rc == 0 && working_dir != nullptr) rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), working_dir);
#endif
  if (rc != 0) return rc;
  return ::posix_spawn(&pid, program, actions.get(), &attr, argv, envp);
#endif
}

}  // namespace platform
