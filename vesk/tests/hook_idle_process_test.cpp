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
using namespace vesk::testing;
using Clock = std::chrono::steady_clock;

class HookIdleProcessTest : public TempDirTest {
 protected:
  // A home of its own for one round, ready to announce 1.10.9 -> 1.10.10.
  fs::path upgraded_home(const std::string& name, const std::vector<PerchRegistration>& perches) {
    const fs::path home = home_ / name;
    fs::create_directories(home);
    for (const PerchRegistration& perch : perches) register_perch(home, perch);
    write_file(home / "CHANGELOG.md", six_entry_changelog);
    write_file(vesk::sentinel_path(home), old_sentinel);
    return home;
  }
};

// SIGKILL after delays spread evenly over the length of a whole run, so the
// kills land before, inside and after the queueing and the rewrite.
TEST_F(HookIdleProcessTest, KilledRunsLeaveOldOrNewSentinelAndNeverLoseTheNotice) {
  const std::vector<PerchRegistration> perch = {{"test-vesk", "test-session"}};
  Clock::duration whole_run{};
  for (int i = 0; i < 3; ++i) {
    const fs::path home = upgraded_home("measure-" + std::to_string(i), perch);
    const auto start = Clock::now();
    ASSERT_TRUE(run_hook_idle_process(home).exited_zero());
    whole_run = std::max(whole_run, Clock::now() - start);
  }

  constexpr int runs = 80;
  int killed_before_rewrite = 0;
  int killed_after_rewrite = 0;
  for (int i = 0; i < runs; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const fs::path home = upgraded_home("run-" + std::to_string(i), perch);
    const fs::path spool = vesk::spool_path(home / "veskery" / "test-vesk");
    {
      ChildProcess child({vesk_binary, "hook-idle"}, hook_env(home));
      child.feed(own_input);
      std::this_thread::sleep_for(whole_run * 6 / 5 * i / runs);
      child.kill(SIGKILL);
      const ChildOutput result = child.finish();
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(result.killed() || result.exited_zero()) << result.err;
    }

    const std::string sentinel = slurp(vesk::sentinel_path(home));
    ASSERT_TRUE(sentinel == old_sentinel || sentinel == new_sentinel) << "torn sentinel: " << sentinel;
    const std::size_t rows = version_change_bodies(spool).size();
    if (sentinel == new_sentinel) {
      ++killed_after_rewrite;
      EXPECT_EQ(rows, 1u) << "the sentinel moved on without the notice";
    } else {
      ++killed_before_rewrite;
      EXPECT_LE(rows, 1u);
    }

    // The next stop finishes what the killed one began.
    const ChildOutput next = run_hook_idle_process(home);
    EXPECT_TRUE(next.exited_zero()) << next.err;
    EXPECT_EQ(slurp(vesk::sentinel_path(home)), new_sentinel);
    EXPECT_GE(version_change_bodies(spool).size(), 1u);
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
    std::vector<PerchRegistration> perches;
    std::vector<std::string> inputs;
    for (int i = 0; i < crowd; ++i) {
      const std::string session = GetParam().perch_per_run ? "session-" + std::to_string(i) : "test-session";
      if (GetParam().perch_per_run || i == 0) perches.push_back({"perch-" + std::to_string(i), session});
      inputs.push_back(R"({"session_id":")" + session + R"("})");
    }
    const fs::path home = upgraded_home("round-" + std::to_string(round), perches);

    // All are started before any gets its input, so they read, compare and
    // queue at nearly the same moment.
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < crowd; ++i) {
      children.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{vesk_binary, "hook-idle"},
                                                        hook_env(home)));
    }
    for (int i = 0; i < crowd; ++i) children[i]->feed(inputs[i]);
    for (auto& child : children) {
      const ChildOutput result = child->finish();
      EXPECT_TRUE(result.exited_zero()) << result.wait_status;
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(result.err, "");
    }

    EXPECT_EQ(count_version_change_rows(home), 1u);
    EXPECT_EQ(slurp(vesk::sentinel_path(home)), new_sentinel);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CrowdTest,
                         testing::Values(CrowdCase{"same_perch", false}, CrowdCase{"perch_per_run", true}),
                         [](const testing::TestParamInfo<CrowdCase>& param) { return param.param.name; });

}  // namespace
