// The process table read from /proc: a stat line's fields whatever the
// program's name holds, and a live child found under its parent.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/process_table.hpp"
#include "testkit/child_process.hpp"

namespace {

struct StatCase {
  const char* description;
  std::string_view line;
  bool parsed;
  platform::ProcessEntry entry;
};

void PrintTo(const StatCase& c, std::ostream* os) { *os << c.description; }

class ParseStatTest : public testing::TestWithParam<StatCase> {};

TEST_P(ParseStatTest, ReadsTheFieldsAfterTheLastParenthesis) {
  platform::ProcessEntry entry{};
  EXPECT_EQ(platform::parse_stat(GetParam().line, entry), GetParam().parsed);
  if (!GetParam().parsed) return;
  EXPECT_EQ(entry.state, GetParam().entry.state);
  EXPECT_EQ(entry.parent, GetParam().entry.parent);
  EXPECT_EQ(entry.group, GetParam().entry.group);
  EXPECT_EQ(entry.session, GetParam().entry.session);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseStatTest,
    testing::Values(StatCase{"plain", "42 (vesk) S 1 42 42 0 -1", true, {1, 42, 42, 'S'}},
                    StatCase{"a name with blanks and parentheses", "7 (a) b (c)) Z 3 4 5 0", true, {3, 4, 5, 'Z'}},
                    StatCase{"no closing parenthesis", "7 (vesk S 3 4 5", false, {}},
                    StatCase{"cut after the state", "7 (vesk) S", false, {}},
                    StatCase{"a field that is no number", "7 (vesk) S x 4 5", false, {}}),
    [](const testing::TestParamInfo<StatCase>& c) {
      std::string name = c.param.description;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

TEST(ProcessTable, ListsAChildUnderItsParent) {
  if (!std::filesystem::exists("/proc/self/stat")) GTEST_SKIP() << "no /proc here";
  testkit::ChildProcess child({"/bin/sleep", {"30"}, {}, {}, {}, {}});
  const auto table = platform::process_table();
  ASSERT_TRUE(table.has_value());
  const auto found = table->find(child.pid());
  ASSERT_NE(found, table->end());
  EXPECT_EQ(found->second.parent, ::getpid());
  EXPECT_EQ(table->at(::getpid()).parent, ::getppid());
  const auto children = platform::children_of(::getpid());
  if (children) {
    EXPECT_NE(std::find(children->begin(), children->end(), child.pid()), children->end());
  }
  EXPECT_NE(platform::state_of(child.pid()), '\0');
  child.kill(SIGKILL);
  child.wait();
}

}  // namespace
