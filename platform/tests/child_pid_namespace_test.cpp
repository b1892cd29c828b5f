// A user and PID namespace of a child's own: the child sees what spawn()
// would have given it, we see its exit as spawn() would have shown it, and
// all it starts is stopped at once and ends with the namespace.
#include "platform/child_pid_namespace.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/containment.hpp"
#include "platform/poll_until.hpp"
#include "platform/process_table.hpp"
#include "platform/spawn.hpp"
#include "platform/unique_fd.hpp"

namespace {

using namespace std::chrono_literals;
using platform::ChildPidNamespace;
using platform::UniqueFd;
using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read_end, write_end;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
};

// Reads `fd` until its end, 10 s at most; nothing when it did not end.
std::optional<std::string> read_to_end(int fd) {
  std::string text;
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

struct Outcome {
  int start_error = 0;
  int status = -1;  // as waitpid gives it
  std::optional<std::string> stdout_text;
};

struct Case {
  const char* name;
  const char* program;
  std::string script;  // for /bin/sh -c; its $0 is "probe", $1 "one"
  const char* working_dir = nullptr;
};

// Runs the case by plain spawn() or in a namespace of its own, its stdin
// "hello\n", its environment ours and VESK_NS_TEST=x.
Outcome run(const Case& c, bool in_namespace) {
  Pipe in, out;
  if (::write(in.write_end.get(), "hello\n", 6) != 6) ADD_FAILURE() << "cannot feed stdin";
  in.write_end.reset();
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  std::string program = c.program, flag = "-c", script = c.script, name = "probe", one = "one";
  char* argv[] = {program.data(), flag.data(), script.data(), name.data(), one.data(), nullptr};
  std::vector<std::string> env_texts{"VESK_NS_TEST=x", "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (auto& text : env_texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  const platform::ChildStdio stdio{in.read_end.get(), out.write_end.get(), 2};
  Outcome result;
  std::unique_ptr<ChildPidNamespace> space;
  pid_t pid = 0;
  result.start_error = in_namespace
                           ? ChildPidNamespace::start(space, program.c_str(), attr, stdio, c.working_dir, argv, envp.data())
                           : platform::spawn(pid, program.c_str(), attr, stdio, c.working_dir, argv, envp.data());
  ::posix_spawnattr_destroy(&attr);
  out.write_end.reset();
  if (result.start_error != 0) return result;
  result.stdout_text = read_to_end(out.read_end.get());
  if (in_namespace) {
    std::optional<int> status;
    platform::poll_until(Clock::now() + 10s, platform::every(5ms), [&] { return (status = space->child_status()).has_value(); });
    result.status = status.value_or(-1);
  } else {
    ::waitpid(pid, &result.status, 0);
  }
  return result;
}

class ChildPidNamespaceTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (!ChildPidNamespace::available()) GTEST_SKIP() << "this system lets us make no user and PID namespace";
  }
};

// Whatever the child does, we see what spawn() would have shown.
TEST_P(ChildPidNamespaceTest, ShowsWhatSpawnWouldHaveShown) {
  const Outcome plain = run(GetParam(), false);
  const Outcome contained = run(GetParam(), true);
  EXPECT_EQ(contained.start_error, plain.start_error);
  EXPECT_EQ(contained.stdout_text, plain.stdout_text);
  ASSERT_EQ(WIFEXITED(contained.status), WIFEXITED(plain.status)) << contained.status << " " << plain.status;
  if (WIFEXITED(plain.status)) {
    EXPECT_EQ(WEXITSTATUS(contained.status), WEXITSTATUS(plain.status));
  } else {
    EXPECT_EQ(WTERMSIG(contained.status), WTERMSIG(plain.status));
    EXPECT_EQ(WCOREDUMP(contained.status), WCOREDUMP(plain.status));
  }
}

// A descriptor of ours left inheritable reaches neither the child nor init's
// channel: the child has its stdio and nothing else.
TEST(ChildPidNamespace, HandsTheChildNoDescriptorButItsStdio) {
  if (!ChildPidNamespace::available()) GTEST_SKIP() << "this system lets us make no user and PID namespace";
  const UniqueFd inheritable(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC
  ASSERT_GE(inheritable.get(), 0);
  const Outcome contained = run(Case{"", "/bin/sh", "ls /proc/$$/fd"}, true);
  EXPECT_EQ(contained.stdout_text, std::optional<std::string>("0\n1\n2\n"));
}

// Nothing in the namespace can read or write its init, so nothing can forge
// what init tells us, whether or not the caller itself may be inspected.
TEST(ChildPidNamespace, KeepsItsInitFromWhatRunsInIt) {
  if (!ChildPidNamespace::available()) GTEST_SKIP() << "this system lets us make no user and PID namespace";
  const Outcome contained = run(Case{"", "/bin/sh",
                                     "for f in /proc/1/mem /proc/1/environ; do (exec 3<$f) && echo $f; done 2>/dev/null; "
                                     "readlink /proc/1/fd/3 >/dev/null 2>&1 && echo /proc/1/fd/3; echo done"},
                                true);
  EXPECT_EQ(contained.stdout_text, std::optional<std::string>("done\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ChildPidNamespaceTest,
    testing::Values(Case{"exit_code", "/bin/sh", "exit 3"}, Case{"exit_zero", "/bin/sh", "exit 0"},
                    Case{"exit_255", "/bin/sh", "exit 255"}, Case{"death_by_sigterm", "/bin/sh", "kill -TERM $$"},
                    Case{"death_by_sigkill", "/bin/sh", "kill -KILL $$"},
                    Case{"death_by_sigusr2", "/bin/sh", "kill -USR2 $$"},
                    // init blocks every signal; the child has our mask.
                    Case{"signal_mask", "/bin/sh", "exec grep '^SigBlk' /proc/self/status"},
                    Case{"descriptors_only_stdio", "/bin/sh", "ls /proc/$$/fd"},
                    Case{"argv_env_stdin_and_folder", "/bin/sh",
                         R"sh(read line; printf '%s|%s|%s|%s|%s' "$0" "$1" "$VESK_NS_TEST" "$line" "$(pwd)")sh", "/"},
                    // The pipe ends when the child and what it started close it, not before and not later.
                    Case{"output_of_a_leftover_after_the_exit", "/bin/sh", "(sleep 0.3; echo late) & echo early"},
                    Case{"ids_kept", "/bin/sh", "id -u; id -g"},
                    Case{"no_such_program", "/nonexistent/vesk", ""},
                    Case{"not_executable", "/etc/passwd", ""}, Case{"no_such_folder", "/bin/sh", "true", "/nonexistent"}),
    [](const testing::TestParamInfo<Case>& c) { return std::string(c.param.name); });

// Appends a line to `log` each hop: a process that starts its next one in a
// new session and exits, so that it is never the same process for long.
constexpr const char* HOPPER =
    R"sh(export H='echo h >> "$0"; sleep 0.002; setsid sh -c "$H" "$0" & exit 0'; sh -c "$H" "$1"; exit 7)sh";

std::size_t lines_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

struct Started {
  std::unique_ptr<ChildPidNamespace> space;
  int error = 0;
};

Started start_shell(const std::string& script, const std::string& arg) {
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  std::string shell = "/bin/sh", flag = "-c", text = script, name = "sh", one = arg;
  char* argv[] = {shell.data(), flag.data(), text.data(), name.data(), one.data(), nullptr};
  Started started;
  started.error = ChildPidNamespace::start(started.space, shell.c_str(), attr, {0, 1, 2}, nullptr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  return started;
}

// A process of ours outside the namespace, which nothing done to it may reach.
struct Outsider {
  pid_t pid = 0;
  Outsider() {
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    std::string shell = "/bin/sh", flag = "-c", text = "exec sleep 30";  // one process: none outlives its kill
    char* argv[] = {shell.data(), flag.data(), text.data(), nullptr};
    platform::spawn(pid, shell.c_str(), attr, {0, 1, 2}, nullptr, argv, environ);
    ::posix_spawnattr_destroy(&attr);
  }
  ~Outsider() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  char state() const { return platform::state_of(pid); }
};

class HopperTest : public testing::TestWithParam<bool> {};

// The hopper is held still at once (by its namespace's init, or by a cgroup-less
// containment of the namespace), runs on when resumed, and ends with it;
// nothing outside is stopped or ended.
TEST_P(HopperTest, StopsAHopperAtOnceAndEndsIt) {
  if (!ChildPidNamespace::available()) GTEST_SKIP() << "this system lets us make no user and PID namespace";
  const bool through_containment = GetParam();
  char folder_template[] = "/tmp/vesk-ns-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path folder = folder_template, log = folder / "hops";
  const Outsider outsider;
  Started started = start_shell(HOPPER, log.string());
  ASSERT_EQ(started.error, 0);
  std::shared_ptr<ChildPidNamespace> space = std::move(started.space);
  const std::uint64_t inode = space->pid_namespace();
  ASSERT_NE(inode, 0u);
  std::optional<int> status;
  platform::poll_until(Clock::now() + 10s, platform::every(5ms), [&] { return (status = space->child_status()).has_value(); });
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 7) << *status;
  platform::poll_until(Clock::now() + 10s, platform::every(5ms), [&] { return lines_in(log) >= 5; });

  platform::Containment containment(space);
  if (through_containment) {
    EXPECT_GE(containment.stop(), 1u);
  } else {
    const bool stopped = space->stop(true);
    std::string states;
    for (const platform::process_id pid : space->members()) states += platform::state_of(pid);
    EXPECT_TRUE(stopped) << "members in states " << states;
    EXPECT_GE(states.size(), 1u);
  }
  const std::size_t held = lines_in(log);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lines_in(log), held) << "the hopper ran on while stopped";
  EXPECT_NE(outsider.state(), 'T') << "a process outside was stopped";
  if (through_containment) {
    containment.resume();
  } else {
    EXPECT_TRUE(space->stop(false));
  }
  EXPECT_TRUE(platform::poll_until(Clock::now() + 5s, platform::every(5ms), [&] { return lines_in(log) > held; }))
      << "the hopper did not run on once resumed";

  if (through_containment) {
    EXPECT_GE(containment.end(200ms), 1u);
  } else {
    space->kill_all();
  }
  EXPECT_EQ(platform::pid_namespace_in_use(inode), std::optional<bool>(false)) << "something outlived its namespace";
  const std::size_t ended = lines_in(log);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lines_in(log), ended);
  EXPECT_NE(outsider.state(), '\0') << "a process outside was ended";
  std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Table, HopperTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& c) {
                           return std::string(c.param ? "through_its_containment" : "by_itself");
                         });

// A signal sent to the child's parent reaches its init, which tells us.
TEST(ChildPidNamespace, TellsTheSignalsSentToItsInit) {
  if (!ChildPidNamespace::available()) GTEST_SKIP() << "this system lets us make no user and PID namespace";
  Started started = start_shell("kill -USR1 $PPID; sleep 0.3; kill -QUIT $PPID; sleep 0.2", "");
  ASSERT_EQ(started.error, 0);
  std::vector<int> signals;
  const auto take = [&] {
    for (const int signal : started.space->take_signals()) signals.push_back(signal);
  };
  // Once init handles signals, one from outside the namespace is not the child's.
  platform::poll_until(Clock::now() + 10s, platform::every(5ms), [&] { return take(), !signals.empty(); });
  ASSERT_EQ(::kill(started.space->init(), SIGUSR2), 0);
  platform::poll_until(Clock::now() + 10s, platform::every(5ms), [&] {
    take();
    return started.space->child_status().has_value() && signals.size() >= 2;
  });
  std::this_thread::sleep_for(100ms);
  take();
  std::sort(signals.begin(), signals.end());  // each is told once, in no order of their sending
  EXPECT_EQ(signals, (std::vector<int>{SIGQUIT, SIGUSR1}));
  EXPECT_EQ(started.space->child_status(), std::optional<int>(0));
}

// A signal sent as soon as the child runs is told too: none is lost
// while we have not yet found the child.
TEST(ChildPidNamespace, TellsASignalSentAtOnce) {
  if (!ChildPidNamespace::available()) GTEST_SKIP() << "this system lets us make no user and PID namespace";
  for (int round = 0; round < 20; ++round) {
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    std::string kill = "/bin/kill", name = "-USR1", parent = "1";  // the child's parent is its init
    char* argv[] = {kill.data(), name.data(), parent.data(), nullptr};
    Started started;
    started.error = ChildPidNamespace::start(started.space, kill.c_str(), attr, {0, 1, 2}, nullptr, argv, environ);
    ::posix_spawnattr_destroy(&attr);
    ASSERT_EQ(started.error, 0);
    std::vector<int> signals;
    platform::poll_until(Clock::now() + 10s, platform::every(5ms), [&] {
      for (const int signal : started.space->take_signals()) signals.push_back(signal);
      return started.space->child_status().has_value() && !signals.empty();
    });
    ASSERT_EQ(signals, std::vector<int>{SIGUSR1}) << "round " << round;
  }
}

// An init killed from outside takes the child with it, and we are told so
// rather than left waiting for an exit that no one will tell.
TEST(ChildPidNamespace, TellsTheChildKilledWhenItsInitIsKilled) {
  if (!ChildPidNamespace::available()) GTEST_SKIP() << "this system lets us make no user and PID namespace";
  Started started = start_shell("exec sleep 30", "");
  ASSERT_EQ(started.error, 0);
  ASSERT_EQ(::kill(started.space->init(), SIGKILL), 0);
  std::optional<int> status;
  platform::poll_until(Clock::now() + 10s, platform::every(5ms),
                       [&] { return (status = started.space->child_status()).has_value(); });
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
}

// The child's pid is held until its exit is told, and freed then: init
// reaps it once we have its status.
TEST(ChildPidNamespace, ReapsTheChildOnceItsExitIsTold) {
  if (!ChildPidNamespace::available()) GTEST_SKIP() << "this system lets us make no user and PID namespace";
  Started started = start_shell("exit 4", "");
  ASSERT_EQ(started.error, 0);
  const platform::process_id child = started.space->child();
  std::optional<int> status;
  platform::poll_until(Clock::now() + 10s, platform::every(5ms),
                       [&] { return (status = started.space->child_status()).has_value(); });
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4) << *status;
  EXPECT_TRUE(platform::poll_until(Clock::now() + 2s, platform::every(5ms),
                                   [&] { return platform::state_of(child) == '\0'; }))
      << "the child is left in state " << platform::state_of(child);
}

// Starts `script` in a process group of its own, reaps it, and gives its group.
pid_t run_in_own_group(const std::string& script, const std::string& arg = "") {
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::string shell = "/bin/sh", flag = "-c", text = script, name = "sh", one = arg;
  char* argv[] = {shell.data(), flag.data(), text.data(), name.data(), one.data(), nullptr};
  pid_t child = 0;
  const int rc = platform::spawn(child, shell.c_str(), attr, {0, 1, 2}, nullptr, argv, environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return 0;
  ::waitpid(child, nullptr, 0);
  return child;
}

// What the scan fallback finds in a process group.
std::function<std::vector<platform::process_id>()> members_of_group(pid_t group) {
  return [group] {
    std::vector<platform::process_id> found;
    for (const auto& [pid, entry] : platform::process_table().value_or(std::map<platform::process_id, platform::ProcessEntry>{})) {
      if (entry.group == group && entry.state != 'Z') found.push_back(pid);
    }
    return found;
  };
}

// The scan fallback gives what it ends SIGTERM for the grace: one that
// leaves on it goes then, not by the kill after.
TEST(ContainmentFallback, EndsWhatItFindsBySigtermFirst) {
  char folder_template[] = "/tmp/vesk-ns-XXXXXX";
  ASSERT_NE(::mkdtemp(folder_template), nullptr);
  const std::filesystem::path marker = std::filesystem::path(folder_template) / "terminated";
  const pid_t child = run_in_own_group(R"sh(sh -c 'trap "echo > "$0"; exit 0" TERM; while :; do sleep 0.01; done' "$1" & exit 0)sh",
                                       marker.string());
  ASSERT_NE(child, 0);
  const auto group = members_of_group(child);
  platform::Containment containment(nullptr, group);
  ASSERT_GE(containment.stop(), 1u);
  EXPECT_GE(containment.end(5s), 1u);
  EXPECT_TRUE(std::filesystem::exists(marker)) << "the leftover had no SIGTERM";
  EXPECT_TRUE(platform::poll_until(Clock::now() + 5s, platform::every(5ms), [&] { return group().empty(); }));
  std::filesystem::remove_all(folder_template);
}

// The scan fallback, where no namespace can be made: a leftover in the child's
// process group is stopped, counted and ended.
TEST(ContainmentFallback, StopsCountsAndEndsWhatItsSearchFinds) {
  const pid_t child = run_in_own_group("sleep 30 & exit 0");
  ASSERT_NE(child, 0);
  const auto group = members_of_group(child);
  platform::Containment containment(nullptr, group);
  ASSERT_EQ(containment.stop(), 1u);
  const auto left = group();
  ASSERT_EQ(left.size(), 1u);
  platform::poll_until(Clock::now() + 1s, platform::every(1ms), [&] { return platform::state_of(left[0]) == 'T'; });
  EXPECT_EQ(platform::state_of(left[0]), 'T');
  EXPECT_EQ(containment.end(100ms), 1u);
  EXPECT_TRUE(platform::poll_until(Clock::now() + 5s, platform::every(5ms), [&] { return group().empty(); }));
}

}  // namespace
