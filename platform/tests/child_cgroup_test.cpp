// A cgroup of a child's own, where the system lets us make one.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_cgroup.hpp"
#include "platform/containment.hpp"
#include "platform/spawn.hpp"

namespace {

// Starts `script` under /bin/sh inside `cgroup`; returns its pid.
pid_t start_shell(platform::ChildCgroup& cgroup, std::string script) {
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  std::string shell = "/bin/sh", flag = "-c";
  char* argv[] = {shell.data(), flag.data(), script.data(), nullptr};
  pid_t pid = -1;
  const int rc = cgroup.start_inside(
      [&] { return platform::spawn(pid, shell.c_str(), attr, {0, 1, 2}, nullptr, argv, environ); });
  ::posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0);
  return pid;
}

// A shell whose children call setsid and fork on: all of it is in the cgroup,
// we are not, and one kill ends it all.
TEST(ChildCgroup, HoldsAllTheChildStartsAndKillsItAtOnce) {
  const auto cgroup = platform::ChildCgroup::make();
  if (!cgroup) GTEST_SKIP() << "this system lets us make no cgroup v2 of our own";
  const pid_t shell = start_shell(*cgroup, "setsid sh -c 'sleep 30 & sleep 30' & sleep 30 & wait");
  ASSERT_GT(shell, 0);
  std::vector<pid_t> members;
  for (int tries = 0; tries < 500 && members.size() < 5; ++tries) {
    ::usleep(10'000);
    members = cgroup->members();
  }
  EXPECT_GE(members.size(), 5u);  // the shell, the setsid shell, three sleeps
  EXPECT_NE(std::find(members.begin(), members.end(), shell), members.end());
  EXPECT_EQ(std::find(members.begin(), members.end(), ::getpid()), members.end()) << "we moved back out";
  EXPECT_TRUE(cgroup->kill_all());
  EXPECT_TRUE(cgroup->members().empty());
  int status = 0;
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// A containment counts what the child left in its cgroup: nothing, where
// it left nothing; the one it left, where it left one, and ends it.
TEST(ChildCgroup, ItsContainmentCountsWhatTheChildLeft) {
  // The last leftover ignores SIGTERM: the kill after the grace ends it.
  for (const auto& [script, left] : {std::pair{"exit 0", 0u}, std::pair{"sleep 30 & exit 0", 1u},
                                     std::pair{"trap '' TERM; sleep 30 & exit 0", 1u}}) {
    std::shared_ptr<platform::ChildCgroup> cgroup = platform::ChildCgroup::make();
    if (!cgroup) GTEST_SKIP() << "this system lets us make no cgroup v2 of our own";
    const pid_t shell = start_shell(*cgroup, script);
    ASSERT_GT(shell, 0);
    ASSERT_EQ(::waitpid(shell, nullptr, 0), shell);
    platform::Containment containment(cgroup, {});
    EXPECT_EQ(containment.stop(), left) << script;
    EXPECT_EQ(containment.end(std::chrono::milliseconds(100)), left) << script;
    EXPECT_TRUE(cgroup->members().empty()) << script;
  }
}

// A zombie of ours tells which cgroup it was in, so an orphan of the child
// re-parented to us is reaped by the right owner.
TEST(ChildCgroup, KnowsItsOwnZombies) {
  const auto cgroup = platform::ChildCgroup::make();
  const auto other = platform::ChildCgroup::make();
  if (!cgroup || !other) GTEST_SKIP() << "this system lets us make no cgroup v2 of our own";
  const pid_t shell = start_shell(*cgroup, "exit 0");
  ASSERT_GT(shell, 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(shell), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(cgroup->held(shell));
  EXPECT_FALSE(other->held(shell));
  EXPECT_FALSE(cgroup->held(::getpid()));
  ::waitpid(shell, nullptr, 0);
}

}  // namespace
