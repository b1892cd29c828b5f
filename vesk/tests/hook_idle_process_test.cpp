// The idle hook as the host runs it: real processes, killed halfway or many at once.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hook_idle_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vesk::test_support;
using Clock = std::chrono::steady_clock;

class HookIdleProcessTest : public TempDirTest {
 protected:
  // A home of its own for one round, ready to announce 1.10.9 -> 1.10.10.
  fs::path upgraded_home(const std::string& name, const std::vector<Perch>& perches) {
    const fs::path home = home_ / name;
    fs::create_directories(home);
    for (const Perch& perch : perches) register_perch(home, perch);
    fixtures::write_changelog(home);
    write_file(vesk::sentinel_path(home), old_sentinel);
    return home;
  }
};

// SIGKILL after delays spread evenly over the length of a whole run, so the
// kills land before, inside and after the queueing and the rewrite. The next
// stop comes from another session, with a perch of its own.
TEST_F(HookIdleProcessTest, KilledRunsLeaveOldOrNewSentinelAndNeverLoseTheNotice) {
  VESK_SKIP_WITHOUT(Capability::signals);
  const std::vector<Perch> perch = {{"test-vesk", "test-session"}, {"other", "other-session"}};
  Clock::duration whole_run{};
  for (int i = 0; i < 3; ++i) {
    const fs::path home = upgraded_home("measure-" + std::to_string(i), perch);
    const auto start = Clock::now();
    ASSERT_TRUE(run_hook_idle_process(home).status.success());
    whole_run = std::max(whole_run, Clock::now() - start);
  }

  constexpr int runs = 80;
  int killed_before_rewrite = 0;
  int killed_after_rewrite = 0;
  for (int i = 0; i < runs; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const fs::path home = upgraded_home("run-" + std::to_string(i), perch);
    {
      testkit::ChildProcess child(hook_idle_command(home));
      std::this_thread::sleep_for(whole_run * 6 / 5 * i / runs);
      child.kill(kill_signal);
      const testkit::CapturedOutput result = child.wait();
      EXPECT_EQ(result.stdout_bytes, "");
      EXPECT_TRUE(result.status.signal == kill_signal || result.status.success()) << result.stderr_bytes;
    }

    const std::string sentinel = read_file(vesk::sentinel_path(home));
    ASSERT_TRUE(sentinel == old_sentinel || sentinel == new_sentinel) << "torn sentinel: " << sentinel;
    const std::size_t rows = version_change_rows_in_home(home);
    if (sentinel == new_sentinel) {
      ++killed_after_rewrite;
      EXPECT_EQ(rows, 1u) << "the sentinel moved on without the notice";
    } else {
      ++killed_before_rewrite;
      EXPECT_LE(rows, 1u);
    }

    // The next stop finishes what the killed one began, and tells it once in all.
    const testkit::CapturedOutput next = run_hook_idle_process(home, R"({"session_id":"other-session"})");
    EXPECT_TRUE(next.status.success()) << next.stderr_bytes;
    EXPECT_EQ(read_file(vesk::sentinel_path(home)), new_sentinel);
    EXPECT_EQ(version_change_rows_in_home(home), 1u);
    fs::remove_all(home);
  }
  std::cout << "a whole run took " << std::chrono::duration<double, std::milli>(whole_run).count()
            << " ms; of " << runs << " killed runs " << killed_before_rewrite << " left the old sentinel, "
            << killed_after_rewrite << " the new one\n";
  EXPECT_GT(killed_before_rewrite, 0) << "no kill landed before the rewrite";
}

struct CrowdCase {
  std::string name;
  bool perch_per_run;  // each run its own perch and session, or all on one perch
};

void PrintTo(const CrowdCase& c, std::ostream* os) { *os << c.name; }

class CrowdTest : public HookIdleProcessTest, public testing::WithParamInterface<CrowdCase> {};

// Many stops at once right after an upgrade: the change is announced once in
// all, and the sentinel ends well formed on the new version.
TEST_P(CrowdTest, AnnouncesTheChangeExactlyOnce) {
  constexpr int crowd = 12;
  constexpr int rounds = 4;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Perch> perches;
    std::vector<std::string> inputs;
    for (int i = 0; i < crowd; ++i) {
      const std::string session = GetParam().perch_per_run ? "session-" + std::to_string(i) : "test-session";
      if (GetParam().perch_per_run || i == 0) perches.push_back({"perch-" + std::to_string(i), session});
      inputs.push_back(R"({"session_id":")" + session + R"("})");
    }
    const fs::path home = upgraded_home("round-" + std::to_string(round), perches);

    // All are started before any is waited for, so they read, compare and
    // queue at nearly the same moment.
    std::vector<std::unique_ptr<testkit::ChildProcess>> children;
    for (int i = 0; i < crowd; ++i) {
      children.push_back(std::make_unique<testkit::ChildProcess>(hook_idle_command(home, inputs[i])));
    }
    for (auto& child : children) {
      const testkit::CapturedOutput result = child->wait();
      EXPECT_TRUE(result.status.success()) << result.status.describe();
      EXPECT_EQ(result.stdout_bytes, "");
      EXPECT_EQ(result.stderr_bytes, "");
    }

    EXPECT_EQ(version_change_rows_in_home(home), 1u);
    EXPECT_EQ(read_file(vesk::sentinel_path(home)), new_sentinel);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CrowdTest,
                         testing::Values(CrowdCase{"same_perch", false}, CrowdCase{"perch_per_run", true}),
                         [](const testing::TestParamInfo<CrowdCase>& param) { return param.param.name; });

}  // namespace
