#include "platform/child_pid_namespace.hpp"

#include <cerrno>

#include "platform/config.hpp"

#if VESK_HAVE_PID_NAMESPACE
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "platform/poll_until.hpp"
#include "platform/posix/fallback.hpp"
#include "platform/process_table.hpp"
#endif

namespace platform {

#if VESK_HAVE_PID_NAMESPACE
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long init may take to answer a command, and the members to show a stop:
// generous, since a loaded machine may not run a stopped process for a while,
// and a wait this long is only ever taken when something does not stop.
constexpr milliseconds answer_bound{5000};
constexpr milliseconds stop_bound{5000};
// How long init sleeps when nothing wakes it: what it could not send is retried then.
constexpr long init_idle_ns = 50'000'000;

// init's messages to us, and our commands to it.
struct Message {
  std::int32_t kind;
  std::int32_t value;
};
constexpr std::int32_t STARTED = 'S';      // the child runs; value: the namespace's inode, 32 bits as the kernel's
constexpr std::int32_t NOT_STARTED = 'E';  // value: the errno
constexpr std::int32_t EXITED = 'X';       // value: the child's wait status
constexpr std::int32_t SIGNALLED = 'K';    // value: a signal sent to init
constexpr std::int32_t DONE = 'A';         // a command carried out
constexpr char GO = 'G', REAP_CHILD = 'R', STOP_ALL = 'S', CONTINUE_ALL = 'C';

// What init needs, made before the clone: after it only async-signal-safe calls are made.
struct InitPlan {
  char uid_map[64];
  char gid_map[64];
  int channel;
  int descriptor_limit;
  sigset_t mask;  // the caller's, for the child
  const char* program;
  const posix_spawnattr_t* attr;
  ChildStdio stdio;
  const char* working_dir;
  char* const* argv;
  char* const* envp;
};

// fork(), or with `flags` a clone into new namespaces, without the locks
// and handlers of the C library's fork: only the calling thread goes on.
pid_t clone_process(unsigned long flags) {
  return static_cast<pid_t>(::syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr));
}
pid_t fork_without_locks() { return clone_process(0); }

// Async-signal-safe.
bool write_whole(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto size = static_cast<ssize_t>(std::strlen(text));
  const bool written = ::write(fd, text, static_cast<std::size_t>(size)) == size;
  ::close(fd);
  return written;
}

// Async-signal-safe; false when the message cannot go now.
bool tell(int channel, std::int32_t kind, std::int32_t value) {
  const Message message{kind, value};
  return ::send(channel, &message, sizeof message, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof message;
}

// Our uid and gid mapped to themselves; async-signal-safe. A process that
// is not dumpable (the caller denies inspection) has its /proc files owned
// by root: dumpable for the moment of the writes, before anything else runs
// in the namespace.
bool map_ids(const InitPlan& plan) {
  const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  const bool mapped = write_whole("/proc/self/setgroups", "deny") && write_whole("/proc/self/uid_map", plan.uid_map) &&
                      write_whole("/proc/self/gid_map", plan.gid_map);
  const int error = errno;
  if (dumpable >= 0) ::prctl(PR_SET_DUMPABLE, dumpable, 0, 0, 0);
  errno = error;
  return mapped;
}

// The ids mapped, and a /proc of the namespace's own: a child that runs
// children itself (a suite under test) finds in /proc the pids it knows. The
// caller's mounts reach the new mount namespace still; none goes back.
// Async-signal-safe.
bool enter_namespaces(const InitPlan& plan) {
  return map_ids(plan) && ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0 &&
         ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

constexpr unsigned long NAMESPACES = CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS;

// The signals sent to init, one flag each, until told to us.
volatile sig_atomic_t signalled[NSIG];

void on_signal(int signal, siginfo_t* info, void*) {
  // Sent by a process in the namespace (kill, sigqueue, tgkill), not the
  // kernel's own news; one from outside it shows no sender and is not the child's.
  if (signal != SIGCHLD && info->si_code <= 0 && info->si_pid > 0) signalled[signal] = 1;
}

// Every signal a process may catch is caught: one whose default would end
// a process is told to us, as it was meant for the child's parent; SIGCHLD
// wakes us. The others are left to the kernel, which keeps from an init
// what it has no handler for.
void catch_signals() {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP || signal == SIGCONT || signal == SIGTSTP || signal == SIGTTIN ||
        signal == SIGTTOU || signal == SIGWINCH || signal == SIGURG) {
      continue;
    }
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigfillset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
  }
}

// The child's wait status, from what waitid tells.
int wait_status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
  return (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

// The descriptors init keeps: the channel as 3; its copies of all we had open go.
int keep_only_channel(int channel, int limit) {
  const int moved = ::fcntl(channel, F_DUPFD_CLOEXEC, 4);
  if (moved < 0 || ::dup2(moved, 3) != 3) return -1;
  for (int fd : {0, 1, 2}) ::close(fd);
#if VESK_HAVE_CLOSE_RANGE
  if (::close_range(4, UINT_MAX, 0) == 0) return 3;
#endif
  fallback::close_descriptors_from(4, limit);
  return 3;
}

// The namespace's PID 1. Makes only async-signal-safe calls: we were cloned
// from a process whose other threads may have held any lock.
[[noreturn]] void run_init(const InitPlan& plan) {
  int channel = plan.channel;
  ::setpgid(0, 0);  // signals to the caller's group (a terminal's Ctrl+C) are the caller's
  // No handler of the caller's may run here.
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction reset {};
    reset.sa_handler = SIG_DFL;
    ::sigaction(signal, &reset, nullptr);
  }
  if (!enter_namespaces(plan)) {
    tell(channel, NOT_STARTED, errno != 0 ? errno : EPERM);
    ::_exit(1);
  }
  // Whatever the caller is, nothing in the namespace may read or write our
  // memory or take the channel (/proc/1/mem, pidfd_getfd) to forge what we tell.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    tell(channel, NOT_STARTED, errno);
    ::_exit(1);
  }
  // Caught before the child runs: one sent to an init without a handler is
  // dropped when sent, and the child may send one at once.
  catch_signals();
  ::sigprocmask(SIG_SETMASK, &plan.mask, nullptr);
  pid_t child = 0;
  const int rc = fallback::spawn_by(fork_without_locks, child, plan.program, *plan.attr, plan.stdio, plan.working_dir,
                                    plan.argv, plan.envp);
  sigset_t all, none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  if (rc != 0) {
    tell(channel, NOT_STARTED, rc);
    ::_exit(1);
  }
  // The child's stdio must close when the child and its own close it.
  channel = keep_only_channel(channel, plan.descriptor_limit);
  struct stat own {};
  const bool named = ::stat("/proc/self/ns/pid", &own) == 0;  // the namespace's own /proc by now
  if (channel < 0 || !tell(channel, STARTED, named ? static_cast<std::int32_t>(own.st_ino) : 0)) ::_exit(1);
  // Nothing is reaped before the caller has found the child's pid.
  char command = 0;
  while (::recv(channel, &command, 1, 0) < 0 && errno == EINTR) {
  }
  if (command != GO) ::_exit(1);

  bool child_exited = false, child_reaped = false, exit_told = false;
  int child_status = 0, acks_owed = 0;
  for (;;) {
    // Zombies are reaped one by one, by pid, so that the child's is kept
    // until the caller has its status: its pid is not free for another before.
    for (int reaped = 0; reaped < 4096; ++reaped) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
      if (info.si_pid == child && !child_reaped) {
        if (!child_exited) child_status = wait_status_of(info);
        child_exited = true;
        break;
      }
      ::waitpid(info.si_pid, nullptr, WNOHANG);
    }
    if (child_exited && !exit_told) exit_told = tell(channel, EXITED, child_status);
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signalled[signal] != 0 && tell(channel, SIGNALLED, signal)) signalled[signal] = 0;
    }
    for (; acks_owed > 0 && tell(channel, DONE, 0); --acks_owed) {
    }
    pollfd wait_for{channel, POLLIN, 0};
    const timespec idle{0, init_idle_ns};
    if (::ppoll(&wait_for, 1, &idle, &none) <= 0 || (wait_for.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::recv(channel, &command, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) ::_exit(0);  // the caller is done, or gone
    if (n != 1) continue;
    if (command == STOP_ALL || command == CONTINUE_ALL) {
      // One call reaches them all: kill(-1) goes through the whole list of
      // processes under the lock a fork needs to join it.
      ::kill(-1, command == STOP_ALL ? SIGSTOP : SIGCONT);
      ++acks_owed;
    } else if (command == REAP_CHILD && child_exited && !child_reaped) {
      ::waitpid(child, nullptr, 0);
      child_reaped = true;
    }
  }
}

// The parent of `pid`, 0 when it cannot be read.
process_id parent_of(process_id pid) {
  const auto entry = entry_of(pid);
  return entry ? entry->parent : 0;
}

void reap(process_id pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Starts init in new namespaces. Returns its pid, or -1 with errno set.
pid_t clone_init(const InitPlan& plan) {
  sigset_t all, caller;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &caller);
  const pid_t init = clone_process(NAMESPACES);
  if (init == 0) run_init(plan);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &caller, nullptr);
  errno = error;
  return init;
}

}  // namespace

bool ChildPidNamespace::available() noexcept {
  static const bool available = [] {
    sigset_t all, caller;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &caller);
    InitPlan plan{};
    std::snprintf(plan.uid_map, sizeof plan.uid_map, "%u %u 1\n", ::geteuid(), ::geteuid());
    std::snprintf(plan.gid_map, sizeof plan.gid_map, "%u %u 1\n", ::getegid(), ::getegid());
    const pid_t probe = clone_process(NAMESPACES);
    if (probe == 0) ::_exit(enter_namespaces(plan) && ::getpid() == 1 ? 0 : 1);
    ::pthread_sigmask(SIG_SETMASK, &caller, nullptr);
    if (probe < 0) return false;
    int status = 0;
    while (::waitpid(probe, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return available;
}

int ChildPidNamespace::start(std::unique_ptr<ChildPidNamespace>& made, const char* program,
                             const posix_spawnattr_t& attr, ChildStdio stdio, const char* working_dir,
                             char* const argv[], char* const envp[]) noexcept {
  try {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return errno;
    UniqueFd ours(ends[0]), theirs(ends[1]);
    InitPlan plan{};
    std::snprintf(plan.uid_map, sizeof plan.uid_map, "%u %u 1\n", ::geteuid(), ::geteuid());
    std::snprintf(plan.gid_map, sizeof plan.gid_map, "%u %u 1\n", ::getegid(), ::getegid());
    plan.channel = theirs.get();
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    plan.descriptor_limit = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 1024;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &plan.mask);
    plan.program = program;
    plan.attr = &attr;
    plan.stdio = stdio;
    plan.working_dir = working_dir;
    plan.argv = argv;
    plan.envp = envp;
    const pid_t init = clone_init(plan);
    if (init < 0) return errno;
    theirs.reset();
    std::unique_ptr<ChildPidNamespace> space(new ChildPidNamespace(init, std::move(ours)));
    Message first{};
    ssize_t n;
    while ((n = ::recv(space->channel_.get(), &first, sizeof first, 0)) < 0 && errno == EINTR) {
    }
    if (n != sizeof first || first.kind != STARTED) {
      space->kill_all();
      return n == sizeof first && first.kind == NOT_STARTED ? first.value : ECHILD;
    }
    space->pid_namespace_ = static_cast<std::uint32_t>(first.value);
    space->child_ = child_pid_in_proc(init, 2);  // init's first child
    if (space->child_ == 0 || !space->command(GO)) {
      space->kill_all();
      return ESRCH;
    }
    made = std::move(space);
    return 0;
  } catch (...) {
    return ENOMEM;
  }
}

ChildPidNamespace::ChildPidNamespace(process_id init, UniqueFd channel) : init_(init), channel_(std::move(channel)) {}

ChildPidNamespace::~ChildPidNamespace() { kill_all(); }

bool ChildPidNamespace::read_news(int wait_ms) noexcept {
  pollfd ready{channel_.get(), POLLIN, 0};
  if (wait_ms > 0) ::poll(&ready, 1, wait_ms);
  for (;;) {
    Message message{};
    const ssize_t n = ::recv(channel_.get(), &message, sizeof message, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n != sizeof message) return false;
    if (message.kind == EXITED && !child_status_) child_status_ = message.value;
    if (message.kind == SIGNALLED) signals_.push_back(message.value);
    if (message.kind == DONE) ++acks_;
  }
}

bool ChildPidNamespace::command(char what) noexcept {
  return !init_reaped_ && ::send(channel_.get(), &what, 1, MSG_NOSIGNAL) == 1;
}

std::optional<int> ChildPidNamespace::child_status() noexcept {
  const bool had = child_status_.has_value();
  // An init that is gone took the child with it, killed by the kernel.
  if (!read_news(0) && !child_status_) child_status_ = SIGKILL;
  if (child_status_ && !had) command(REAP_CHILD);
  return child_status_;
}

std::vector<int> ChildPidNamespace::take_signals() noexcept {
  read_news(0);
  std::vector<int> taken;
  taken.swap(signals_);
  return taken;
}

std::vector<process_id> ChildPidNamespace::members() const {
  std::vector<process_id> alive;
  if (init_reaped_) return alive;
  // Every process in it descends from its init, which orphans reach.
  std::multimap<process_id, process_id> by_parent;
  const bool listed = children_of(init_).has_value();
  if (!listed) {
    for (const auto& [pid, entry] : process_table().value_or(std::map<process_id, ProcessEntry>{})) {
      by_parent.emplace(entry.parent, pid);
    }
  }
  const auto children = [&](process_id pid) {
    if (listed) return children_of(pid).value_or(std::vector<process_id>{});
    std::vector<process_id> found;
    for (auto [it, end] = by_parent.equal_range(pid); it != end; ++it) found.push_back(it->second);
    return found;
  };
  std::set<process_id> seen;
  std::vector<process_id> pending = children(init_);
  while (!pending.empty()) {
    const process_id pid = pending.back();
    pending.pop_back();
    if (!seen.insert(pid).second) continue;
    const char state = state_of(pid);
    if (state != 'Z' && state != 'X' && state != '\0') alive.push_back(pid);
    for (const process_id child : children(pid)) pending.push_back(child);
  }
  return alive;
}

bool ChildPidNamespace::held(process_id pid) const {
  for (int depth = 0; pid > 1 && depth < 4096; ++depth) {
    pid = parent_of(pid);
    if (pid == init_) return !init_reaped_;
  }
  return false;
}

bool ChildPidNamespace::stop(bool stopped) noexcept {
  try {
    const int acks_before = acks_;
    if (!command(stopped ? STOP_ALL : CONTINUE_ALL)) return false;
    const bool answered = poll_until(Clock::now() + answer_bound, every(milliseconds(1)),
                                     [&] { return !read_news(1) || acks_ > acks_before; });
    if (!answered || acks_ <= acks_before) return false;
    if (!stopped) return true;
    // A stop is taken on the way back from the kernel: one in a long system call is not stopped yet.
    return poll_until(Clock::now() + stop_bound, every(milliseconds(1)), [&] {
      const auto running = members();
      return std::all_of(running.begin(), running.end(), [](process_id pid) {
        const char state = state_of(pid);
        return state == 'T' || state == 't' || state == 'Z' || state == '\0';
      });
    });
  } catch (...) {
    return false;
  }
}

void ChildPidNamespace::kill_all() noexcept {
  if (init_reaped_) return;
  ::kill(init_, SIGKILL);
  // init's exit waits until the kernel has ended all in it.
  reap(init_);
  init_reaped_ = true;
}

#else

bool ChildPidNamespace::available() noexcept { return false; }

int ChildPidNamespace::start(std::unique_ptr<ChildPidNamespace>&, const char*, const posix_spawnattr_t&, ChildStdio,
                             const char*, char* const[], char* const[]) noexcept {
  return ENOSYS;
}

ChildPidNamespace::ChildPidNamespace(process_id init, UniqueFd channel) : init_(init), channel_(std::move(channel)) {}
ChildPidNamespace::~ChildPidNamespace() = default;
bool ChildPidNamespace::read_news(int) noexcept { return false; }
bool ChildPidNamespace::command(char) noexcept { return false; }
std::optional<int> ChildPidNamespace::child_status() noexcept { return std::nullopt; }
std::vector<int> ChildPidNamespace::take_signals() noexcept { return {}; }
std::vector<process_id> ChildPidNamespace::members() const { return {}; }
bool ChildPidNamespace::held(process_id) const { return false; }
bool ChildPidNamespace::stop(bool) noexcept { return false; }
void ChildPidNamespace::kill_all() noexcept {}

#endif

}  // namespace platform
