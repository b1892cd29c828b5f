#include "testkit/child_process.hpp"

#include "testkit/interrupts.hpp"
#include "testkit/process_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/child_exit.hpp"
#include "platform/attach_guard.hpp"
#include "platform/poll_until.hpp"
#include "platform/spawn.hpp"

namespace testkit {
namespace {

using Clock = std::chrono::steady_clock;

// How often a child's exit is asked for where no pidfd tells of it.
constexpr std::chrono::milliseconds exit_poll_pause{5};

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int error = errno;  // before anything else can change it
    throw_errno(error, "cannot set O_NONBLOCK");
  }
}

// Writing to a pipe whose reader is gone must give EPIPE, not kill us.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Before the first child: no child may forge what we report (attach_guard.hpp).
void deny_inspection_once() {
  static std::once_flag once;
  std::call_once(once, [] { platform::deny_inspection(); });
}

class SpawnSetup {
 public:
  SpawnSetup() { ::posix_spawnattr_init(&attr); }
  ~SpawnSetup() { ::posix_spawnattr_destroy(&attr); }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawnattr_t attr;
};

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// One output stream as it is captured: at most `limit` bytes kept, every byte counted.
struct StreamCapture {
  std::string& kept;
  std::uint64_t& read;
  std::size_t limit;
  bool failed = false;

  bool over_limit() const { return read > limit; }
};

// Appends what can be read now, a bounded amount per call so that a writer
// that never stops cannot keep us from the clock. Closes the stream once it
// has ended or failed; a failed stream is captured as empty.
void drain(UniqueFd& fd, StreamCapture& capture) {
  std::array<char, 65536> buffer{};
  for (int reads = 0; reads < 64 && !capture.over_limit(); ++reads) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      const auto got = static_cast<std::size_t>(n);
      capture.read += got;
      capture.kept.append(buffer.data(), std::min(got, capture.limit - capture.kept.size()));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0) capture.failed = true;
    fd.reset();
    return;
  }
}

int poll_timeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

ChildProcess::ChildProcess(const ChildCommand& command)
    : program_(command.program.string()),
      time_limit_(command.time_limit),
      output_limit_(command.output_limit),
      at_exit_(command.at_exit) {
  ignore_sigpipe_once();
  become_subreaper();
  deny_inspection_once();
  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
  // Everything that can throw happens before the start: a child started and
  // then abandoned by a throw would run on unreaped.
  set_nonblocking(out.read_end.get());
  set_nonblocking(err.read_end.get());
  const bool feeds_stdin = command.stdin_bytes && !command.stdin_bytes->empty();
  if (feeds_stdin) {
    pending_stdin_ = *command.stdin_bytes;
    set_nonblocking(in.write_end.get());
  }

  SpawnSetup setup;
  // The child starts as a shell would start it: SIGPIPE at its default, nothing
  // blocked, and in a process group of its own, so that what it signals as
  // "its group" is not us.
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  ::posix_spawnattr_setsigmask(&setup.attr, &empty);
  ::posix_spawnattr_setpgroup(&setup.attr, 0);
  ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_texts{program_};
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = environment_with(command.env_edits);
  auto argv = pointers(argv_texts);
  auto envp = pointers(env_texts);
  {
    const auto lock = lock_running_children();
    // Checked under the lock the interrupt handler takes to end the running
    // children: a child is either refused here or ended there.
    if (const int signal = interrupting_signal(); signal != 0) {
      pid_ = 0;
      throw_errno(EINTR, fmt::format("not starting {}: ending by {}", program_, signal_name(signal)));
    }
    const int rc = start_running_child(pid_,
                                       {program_.c_str(),
                                        &setup.attr,
                                        {in.read_end.get(), out.write_end.get(), err.write_end.get()},
                                        command.working_dir ? command.working_dir->c_str() : nullptr,
                                        argv.data(),
                                        envp.data()},
                                       pid_namespace_);
    if (rc != 0) {
      pid_ = 0;
      throw_errno(rc, fmt::format("cannot start {}", program_));
    }
  }
  started_ = Clock::now();
  if (!pid_namespace_) pidfd_.reset(platform::open_exit_fd(pid_));

  // Our copies of the child's ends must go, or we never see end-of-file.
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  stdin_ = std::move(in.write_end);
  stdout_ = std::move(out.read_end);
  stderr_ = std::move(err.read_end);
  if (feeds_stdin) {
    write_stdin();
  } else {
    stdin_.reset();
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    if (pid_namespace_) {
      // Its init reaps it and tells us; without an answer, the namespace ends whole.
      platform::poll_until(Clock::now() + std::chrono::seconds(5), platform::every(exit_poll_pause),
                           [this] { return pid_namespace_->child_status().has_value(); });
      pid_namespace_->kill_all();
    } else {
      while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    remove_running_child(pid_);
    end_leftovers(pid_);
  }
  if (pid_ > 0) signals_from_child(pid_);  // forgotten, when wait() did not get to it
}

void ChildProcess::kill(int signal) noexcept {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

void ChildProcess::write_stdin() noexcept {
  while (stdin_ && stdin_written_ < pending_stdin_.size()) {
    const ssize_t n = ::write(stdin_.get(), pending_stdin_.data() + stdin_written_,
                              pending_stdin_.size() - stdin_written_);
    if (n > 0) {
      stdin_written_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      return;
    } else {
      break;  // EPIPE: the child did not read all its input; that is its business
    }
  }
  stdin_.reset();
}

int ChildProcess::exit_fd() const noexcept { return pid_namespace_ ? pid_namespace_->news_fd() : pidfd_.get(); }

void ChildProcess::take_relayed_signals() noexcept {
  if (!pid_namespace_) return;
  for (const int signal : pid_namespace_->take_signals()) take_relayed_signal(pid_, signal);
}

bool ChildProcess::try_reap(ExitStatus& status) {
  int wait_status = 0;
  if (pid_namespace_) {
    take_relayed_signals();
    const auto told = pid_namespace_->child_status();
    if (!told) return false;
    wait_status = *told;
  } else {
    pid_t rc;
    while ((rc = ::waitpid(pid_, &wait_status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (rc < 0) {
      const int error = errno;
      throw_errno(error, fmt::format("cannot wait for {}", program_));
    }
    if (rc == 0) return false;
  }
  reaped_ = true;
  remove_running_child(pid_);
  if (WIFEXITED(wait_status)) status.code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) status.signal = WTERMSIG(wait_status);
  return true;
}

CapturedOutput ChildProcess::wait() {
  CapturedOutput captured;
  StreamCapture out{captured.stdout_bytes, captured.stdout_read, output_limit_};
  StreamCapture err{captured.stderr_bytes, captured.stderr_read, output_limit_};
  std::optional<Clock::time_point> kill_at;
  if (time_limit_) kill_at = started_ + *time_limit_;
  std::optional<Clock::time_point> grace_ends;

  while (!reaped_ || stdout_ || stderr_) {
    std::optional<Clock::time_point> wake = reaped_ ? grace_ends : kill_at;
    // Without a pidfd the exit is only seen by asking now and then.
    if (!reaped_ && exit_fd() < 0) {
      const auto soon = Clock::now() + exit_poll_pause;
      wake = wake ? std::min(*wake, soon) : soon;
    }
    std::array<pollfd, 4> fds{{{stdin_.get(), POLLOUT, 0},
                               {stdout_.get(), POLLIN, 0},
                               {stderr_.get(), POLLIN, 0},
                               {reaped_ ? -1 : exit_fd(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), poll_timeout(wake)) < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      throw_errno(error, "poll on the child's pipes");
    }
    if (fds[0].revents != 0) write_stdin();
    if (fds[1].revents != 0) drain(stdout_, out);
    if (fds[2].revents != 0) drain(stderr_, err);
    if (!captured.output_over_limit && (out.over_limit() || err.over_limit())) {
      // What it writes from here on is not kept; a writer without end would
      // keep us reading for ever.
      captured.output_over_limit = true;
      stdout_.reset();
      stderr_.reset();
      if (!reaped_) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
      }
    }
    if (!reaped_ && try_reap(captured.status)) {
      look_at_exit();
      // Nobody reads stdin now; the output may still be on its way.
      stdin_.reset();
      grace_ends = Clock::now() + OUTPUT_GRACE;
      continue;
    }
    const auto now = Clock::now();
    if (!reaped_ && kill_at && now >= *kill_at && !captured.timed_out) {
      captured.timed_out = true;
      kill(SIGKILL);
    }
    if (reaped_ && grace_ends && now >= *grace_ends) {
      captured.output_held_open = stdout_ || stderr_;
      stdout_.reset();
      stderr_.reset();
    }
  }
  if (out.failed) captured.stdout_bytes.clear();
  if (err.failed) captured.stderr_bytes.clear();
  // The exit and the grace are over: what it left would otherwise write into
  // what is judged next, hold its locks, or outlive us.
  captured.left_running = end_leftovers(pid_);
  take_relayed_signals();
  captured.signals_sent_to_us = signals_from_child(pid_);
  return captured;
}

}  // namespace testkit
