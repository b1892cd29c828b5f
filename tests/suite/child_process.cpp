/*
 * Builds the child's environment and argument arrays, spawns it with three pipes as its standard
 * streams, then moves bytes through one poll loop until every parent end is closed. Only after
 * that is the exit status collected, because a child blocked on a full output pipe could never
 * exit. The pipe ends are owned by small move-only handles, and closing one is how the loop marks
 * a stream as finished. Setup, poll and wait failures surface as std::system_error.
 */
#include "suite/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace suite {
namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Sole owner of one descriptor, with -1 meaning none. A move leaves -1 behind, so the same number
// is not closed twice, which could hit an unrelated descriptor that has since reused it.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end, write_end;
};

Pipe make_pipe() {
  std::array<int, 2> fds{};
  // Close-on-exec keeps the original ends out of the child; the copies dup2 makes do not carry the
  // flag. If the child inherited the write end of its own stdin, it would never see end-of-file
  // there.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) throw_errno(errno, "cannot create a pipe");
  return {Fd(fds[0]), Fd(fds[1])};
}

void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) throw_errno(errno, "cannot set O_NONBLOCK");
}

// Writing to a pipe whose reader is gone must give EPIPE, not kill the suite.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    // Gives null for a number without an abbreviation, and then only the number is printed.
    const char* name = ::sigabbrev_np(*signal);
    return name ? fmt::format("signal: {} (SIG{})", *signal, name) : fmt::format("signal: {}", *signal);
  }
  return "unknown exit status";
}

// The map holds the values and the vector keeps the order in which names first appeared. With A=1
// and B=2 inherited, the edits B=3 and A removed give just B=3.
std::vector<std::string> child_environment(const std::vector<EnvEdit>& edits) {
  std::map<std::string, std::string> variables;
  std::vector<std::string> order;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = std::string(text.substr(0, eq));
    // If a name occurs twice in our environment, the first entry wins.
    if (variables.emplace(name, std::string(text.substr(eq + 1))).second) order.push_back(name);
  }
  for (const auto& edit : edits) {
    if (edit.value) {
      // Reports true only for a new name, so overriding an inherited variable keeps its place in
      // the order.
      if (variables.insert_or_assign(edit.name, *edit.value).second) order.push_back(edit.name);
    } else {
      variables.erase(edit.name);
    }
  }
  std::vector<std::string> environment;
  for (const auto& name : order) {
    if (auto it = variables.find(name); it != variables.end()) environment.push_back(name + "=" + it->second);
  }
  return environment;
}

CapturedOutput run_child(const ChildSpec& spec) {
  ignore_sigpipe_once();
  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();

  SpawnAttributes sa;
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this reset the child would inherit our
  // SIGPIPE setting.
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&sa.attr_, &defaults);
  ::posix_spawnattr_setsigmask(&sa.attr_, &empty);
  ::posix_spawnattr_setflags(&sa.attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawn_file_actions_adddup2(&sa.actions_, in.read_end.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&sa.actions_, out.write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&sa.actions_, err.write_end.get(), STDERR_FILENO);
  if (spec.working_dir) ::posix_spawn_file_actions_addchdir_np(&sa.actions_, spec.working_dir->c_str());

  std::vector<std::string> argv_strings{spec.program.string()};
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once the vector is complete, since growing it could move the strings.
  // Both string vectors must outlive the spawn call.
  for (auto& arg : argv_strings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = child_environment(spec.env_edits);
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.program.c_str(), &sa.actions_, &sa.attr_, argv.data(), envp.data());
  // posix_spawn returns the error number itself, so errno is not consulted here.
  if (rc != 0) throw_errno(rc, fmt::format("cannot start {}", spec.program.string()));

  // Our copies of the child's ends must go, or we never see end-of-file.
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();

  CapturedOutput captured;
  std::string_view pending = spec.stdin_bytes ? std::string_view(*spec.stdin_bytes) : std::string_view();
  if (pending.empty()) in.write_end.reset();
  bool out_ok = true, err_ok = true;
  // Poll only promises room for some bytes. A blocking write of a large input could hang while the
  // child is itself stuck writing output nobody is draining.
  for (Fd* fd : {&in.write_end, &out.read_end, &err.read_end}) {
    if (fd->get() >= 0) set_nonblocking(fd->get());
  }

  std::array<char, 65536> buffer{};
  while (in.write_end.get() >= 0 || out.read_end.get() >= 0 || err.read_end.get() >= 0) {
    // Poll skips negative descriptors and reports zero events for them, so a closed stream can
    // keep its slot.
    std::array<pollfd, 3> fds{{{in.write_end.get(), POLLOUT, 0},
                               {out.read_end.get(), POLLIN, 0},
                               {err.read_end.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "poll on the child's pipes");
    }
    // Tests for any event, not just POLLOUT: a vanished reader shows up as POLLERR, and the write
    // then fails and closes our end.
    if (fds[0].revents != 0) {
      ssize_t n = ::write(in.write_end.get(), pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      // EPIPE means the child did not read its input; that is its business.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.write_end.reset();
    }
    // Does at most one read per round, so neither stream starves the other. 100000 bytes need at
    // least two reads, plus one returning 0 that closes the stream.
    auto drain = [&](Fd& fd, short revents, std::string& sink, bool& ok) {
      if (revents == 0) return;
      ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        sink.append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (n < 0) ok = false;
        fd.reset();
      }
    };
    drain(out.read_end, fds[1].revents, captured.stdout_bytes, out_ok);
    drain(err.read_end, fds[2].revents, captured.stderr_bytes, err_ok);
  }
  // A stream that failed to read is captured as empty.
  if (!out_ok) captured.stdout_bytes.clear();
  if (!err_ok) captured.stderr_bytes.clear();

  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0) {
    if (errno != EINTR) throw_errno(errno, fmt::format("cannot wait for {}", spec.program.string()));
  }
  // A child that exits with 3 sets only the code; one killed by signal 9 sets only the signal.
  if (WIFEXITED(wait_status)) captured.status.code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) captured.status.signal = WTERMSIG(wait_status);
  return captured;
}

}  // namespace suite
