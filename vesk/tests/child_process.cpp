/*
 * Runs a program with its standard streams on pipes and collects its output and wait status. The
 * constructor starts the child, feed writes its input and closes it, and finish drains both
 * outputs to their end before it reaps the child; run_child does these in that order. Descriptors
 * and pid_ become -1 once released, so the destructor closes what is left and kills and reaps a
 * child that was not finished.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

extern char** environ;

namespace vesk::testing {
namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    // Close-on-exec keeps our ends out of the child, which would otherwise hold its own input open
    // and never see it end; the copies made by dup2 lack the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno, "pipe");
    read = fds[0];
    write = fds[1];
  }
};

// An edit with a value sets the variable, one without removes it: A=0 B=2 with A set to 1 and B
// removed gives just A=1.
std::vector<std::string> edited_environment(const EnvEdits& edits) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    bool edited = false;
    for (const auto& edit : edits) edited = edited || edit.first == name;
    if (!edited) entries.emplace_back(text);
  }
  for (const auto& [name, value] : edits) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The pointers lead into texts, which must stay alive and unchanged while they are used; the null
// ends the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

bool ChildOutput::exited_zero() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }
bool ChildOutput::killed() const { return WIFSIGNALED(wait_status); }

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvEdits& env) {
  // A child that exits before reading all its input must not kill us.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  // The child gets SIGPIPE back, as any program started by a shell would.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<std::string> envs = edited_environment(env);
  // No PATH search takes place, so argv must start with a path; errors come back as the result,
  // not in errno.
  const int rc = ::posix_spawn(&pid_, args.front().c_str(), &actions, &attr, pointers(args).data(),
                               pointers(envs).data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Our copies of the child's ends must go, or finish would never see the end of the output.
  for (int* fd : {&in.read, &out.write, &err.write}) close_fd(*fd);
  in_ = in.write;
  out_ = out.read;
  err_ = err.read;
  if (rc != 0) {
    pid_ = -1;
    // The destructor does not run when a constructor throws, so the pipes are closed here.
    for (int* fd : {&in_, &out_, &err_}) close_fd(*fd);
    fail(rc, "cannot start " + argv.front());
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int* fd : {&in_, &out_, &err_}) close_fd(*fd);
}

void ChildProcess::feed(std::string_view input) {
  while (!input.empty()) {
    const ssize_t n = ::write(in_, input.data(), input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // EPIPE: the child has read all it wanted
    input.remove_prefix(static_cast<std::size_t>(n));
  }
  close_fd(in_);
}

void ChildProcess::kill(int signal) { ::kill(pid_, signal); }

ChildOutput ChildProcess::finish() {
  close_fd(in_);
  ChildOutput result;
  // Both pipes are polled together: draining one alone could leave the child stuck on the other,
  // full one.
  pollfd fds[] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* sinks[] = {&result.out, &result.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail(errno, "poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll skips negative descriptors
      }
    }
  }
  // The loop has closed both; forgetting them keeps the destructor from closing a reused number.
  out_ = err_ = -1;
  while (::waitpid(pid_, &result.wait_status, 0) < 0) {
    if (errno != EINTR) fail(errno, "waitpid");
  }
  pid_ = -1;
  return result;
}

ChildOutput run_child(const std::vector<std::string>& argv, const EnvEdits& env, std::string_view input) {
  ChildProcess child(argv, env);
  child.feed(input);
  return child.finish();
}

}  // namespace vesk::testing
