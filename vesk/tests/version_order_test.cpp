// What the idle hook makes of the sentinel's version against the running
// 1.10.10 over the six-entry changelog: any change of precedence is announced,
// an update with its step count and a rollback as one step; another build of
// the same release is not.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "hook_idle_fixture.hpp"
#include "test_support.hpp"

namespace {

using vesk::test_support::HookIdleTest;
using vesk::test_support::register_perch;
using vesk::test_support::version_change_bodies;

struct VersionPair {
  std::string name;
  std::string old_version;
  std::optional<int> step_count;  // nothing: no notice
};

void PrintTo(const VersionPair& c, std::ostream* os) { *os << c.name; }

class VersionOrderTest : public HookIdleTest, public testing::WithParamInterface<VersionPair> {};

TEST_P(VersionOrderTest, AnnouncesEveryChangeOfPrecedence) {
  const VersionPair& c = GetParam();
  register_perch(home_, {"test-vesk", "test-session"});
  const std::string seeded = R"({"version":")" + c.old_version + R"("})";
  seed_sentinel(seeded);

  EXPECT_EQ(run(), 0);
  EXPECT_EQ(err_.str(), "");
  const auto bodies = version_change_bodies(spool("test-vesk"));
  if (!c.step_count) {
    EXPECT_EQ(bodies.size(), 0u);
    // Kept, so a later stop of this install stays quiet too.
    EXPECT_EQ(sentinel(), seeded);
    return;
  }
  ASSERT_EQ(bodies.size(), 1u);
  for (const std::string& fragment :
       {"<old>" + c.old_version + "</old>",
        "<step_count>" + std::to_string(*c.step_count) + "</step_count>",
        "vesk was updated from " + c.old_version + " to 1.10.10 ("}) {
    EXPECT_NE(bodies[0].find(fragment), std::string::npos) << fragment << " in\n" << bodies[0];
  }
  EXPECT_EQ(sentinel(), R"({"version":"1.10.10"})");
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionOrderTest,
    testing::Values(VersionPair{"one_step", "1.10.9", 1},
                    VersionPair{"prerelease_of_the_running_release", "1.10.10-rc.1", 1},
                    VersionPair{"build_of_an_older_release", "1.10.7+build.5", 3},
                    VersionPair{"prerelease_of_an_older_release", "1.10.8-beta.2", 3},
                    VersionPair{"numbers_not_text", "1.9.12", 6},
                    VersionPair{"rollback", "1.10.11", 1},
                    VersionPair{"rollback_from_a_prerelease", "2.0.0-rc.1", 1},
                    VersionPair{"same_release_other_build", "1.10.10+build.5", std::nullopt}),
    [](const testing::TestParamInfo<VersionPair>& row) { return row.param.name; });

}  // namespace
