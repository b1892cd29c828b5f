// The judge's own pieces: its reading of semantic versions, of compact JSON,
// and the step count it holds a notice to.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cases.hpp"
#include "judge.hpp"
#include "semver.hpp"

namespace {

using namespace properties;

// One text and the verdict is_semantic_version must give on it.
struct GrammarCase {
  std::string text;
  bool semantic;
};

class Grammar : public testing::TestWithParam<GrammarCase> {};

// Runs once for each row of the table below, so a broken rule shows up as the failure of its own
// row.
TEST_P(Grammar, FollowsSemverOrg) { EXPECT_EQ(is_semantic_version(GetParam().text), GetParam().semantic); }

// The near misses sit beside accepted forms. "1.0.0-0A.is.legal" passes because the letter makes
// 0A no number, while "1.2.3-01" fails on its leading zero. "1.0.0--" has the single pre-release
// identifier "-". The twenty-digit major would overflow a 64-bit integer, so it passes only while
// numbers stay text.
INSTANTIATE_TEST_SUITE_P(
    Table, Grammar,
    testing::Values(GrammarCase{"1.2.3", true}, GrammarCase{"0.0.0", true}, GrammarCase{"10.20.30", true},
                    GrammarCase{"1.0.0-alpha.1", true}, GrammarCase{"1.0.0-0A.is.legal", true},
                    GrammarCase{"1.0.0--", true}, GrammarCase{"1.0.0+001", true}, GrammarCase{"1.0.0-rc.1+b.7", true},
                    GrammarCase{"99999999999999999999.0.0", true}, GrammarCase{"v1.2.3", false},
                    GrammarCase{"1.2", false}, GrammarCase{"1.2.3.4", false}, GrammarCase{"01.2.3", false},
                    GrammarCase{"1.2.3-", false}, GrammarCase{" 1.2.3", false}, GrammarCase{"1.2.3 ", false},
                    GrammarCase{"1.2.3-01", false}, GrammarCase{"1.2.3-a..b", false}, GrammarCase{"1.2.3+", false},
                    GrammarCase{"1.2.3+a+b", false}, GrammarCase{"1.2.3_x", false}, GrammarCase{"", false}));

struct OrderCase {
  std::string lower;
  std::string higher;
};

class Precedence : public testing::TestWithParam<OrderCase> {};

// Both directions are checked, so a comparison that gives the same answer whichever way it is
// asked cannot pass. Both texts of a row must parse, since this overload throws otherwise.
TEST_P(Precedence, RanksBothWays) {
  EXPECT_TRUE(precedence(GetParam().lower, GetParam().higher) < 0);
  EXPECT_TRUE(precedence(GetParam().higher, GetParam().lower) > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Precedence,
    testing::Values(OrderCase{"1.0.0-alpha", "1.0.0-alpha.1"}, OrderCase{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                    OrderCase{"1.0.0-beta.2", "1.0.0-beta.11"}, OrderCase{"1.0.0-rc.1", "1.0.0"},
                    OrderCase{"1.9.9", "1.10.0"}, OrderCase{"9.0.0", "10.0.0"}, OrderCase{"1.0.0-9", "1.0.0--"},
                    OrderCase{"1.0.0-Z", "1.0.0-a"}));

TEST(Precedence, IgnoresBuildMetadata) { EXPECT_TRUE(precedence("1.0.0+a", "1.0.0+b.2") == 0); }

// The accepted text has a space after an escaped quote, so a reader that took \" for the end of
// the string would wrongly reject it.
TEST(CompactJson, AllowsWhiteSpaceOnlyInsideStrings) {
  EXPECT_TRUE(is_compact_json(R"({"version":"1.2.3","note":"a b \" c"})"));
  for (const char* spaced : {R"({"version": "1.2.3"})", "{\"version\":\"1.2.3\"}\n", " {}", "{\"a\":1,\t\"b\":2}"}) {
    EXPECT_FALSE(is_compact_json(spaced)) << spaced;
  }
}

// An empty `steps` means that no count is defined for the row, which differs from a count of zero.
struct StepCase {
  const char* name;
  std::string old_version;
  std::string running;
  std::vector<std::string> listed;  // newest first
  std::optional<int> steps;
};

class StepCount : public testing::TestWithParam<StepCase> {};

TEST_P(StepCount, IsDefinedWhereTheContractDefinesIt) {
  Home home;
  home.running = GetParam().running;
  home.sentinel = {SentinelKind::valid, "", GetParam().old_version};
  // All entries share one date, so only their position and version can tell them apart.
  for (const std::string& version : GetParam().listed) home.changelog.push_back({version, "2026-05-16"});
  EXPECT_EQ(defined_step_count(home), GetParam().steps);
}

// In both_listed, 1.0.5 stands at index 0 and 1.0.1 at index 3, which gives 3 steps; the older
// 1.0.0 adds nothing. A missing running version gives 1 in either direction.
INSTANTIATE_TEST_SUITE_P(
    Table, StepCount,
    testing::Values(StepCase{"both_listed", "1.0.1", "1.0.5", {"1.0.5", "1.0.4", "1.0.2", "1.0.1", "1.0.0"}, 3},
                    StepCase{"new_lacking", "1.0.1", "1.0.5", {"1.0.4", "1.0.1"}, 1},
                    StepCase{"new_lacking_on_a_rollback", "1.0.5", "1.0.1", {"1.0.5"}, 1},
                    StepCase{"old_lacking", "1.0.1", "1.0.5", {"1.0.5", "1.0.4"}, std::nullopt},
                    StepCase{"rollback_both_listed", "1.0.5", "1.0.1", {"1.0.5", "1.0.1"}, std::nullopt}),
    [](const testing::TestParamInfo<StepCase>& row) { return std::string(row.param.name); });

}  // namespace
