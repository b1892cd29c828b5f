// The process table read from /proc: a stat line's fields whatever the
// program's name holds, and a live child found under its parent.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/process_table.hpp"
#include "platform/spawn.hpp"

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
  // Started here, not by testkit, which may start it in a PID namespace under an init of its own.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  std::string program = "/bin/sleep", seconds = "30";
  char* argv[] = {program.data(), seconds.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(platform::spawn(child, program.c_str(), attr, {0, 1, 2}, nullptr, argv, environ), 0);
  ::posix_spawnattr_destroy(&attr);
  const auto table = platform::process_table();
  ASSERT_TRUE(table.has_value());
  const auto found = table->find(child);
  ASSERT_NE(found, table->end());
  EXPECT_EQ(found->second.parent, ::getpid());
  EXPECT_EQ(table->at(::getpid()).parent, ::getppid());
  const auto children = platform::children_of(::getpid());
  if (children) {
    EXPECT_NE(std::find(children->begin(), children->end(), child), children->end());
  }
  EXPECT_NE(platform::state_of(child), '\0');
  EXPECT_EQ(platform::child_pid_in_proc(::getpid(), child), child);  // one namespace: the same number
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

struct NameCase {
  const char* description;
  const char* name;
  std::optional<platform::ProcessName> parsed;
};

class ProcessNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ProcessNameTest, ParsesAPidAndItsNamespace) {
  const auto parsed = platform::parse_process_name(GetParam().name);
  ASSERT_EQ(parsed.has_value(), GetParam().parsed.has_value());
  if (!parsed) return;
  EXPECT_EQ(parsed->pid, GetParam().parsed->pid);
  EXPECT_EQ(parsed->pid_namespace, GetParam().parsed->pid_namespace);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessNameTest,
    testing::Values(NameCase{"a pid alone", "42", platform::ProcessName{42, 0}},
                    NameCase{"a pid and its namespace", "2@4026532001", platform::ProcessName{2, 4026532001}},
                    NameCase{"no number", "x", std::nullopt}, NameCase{"no pid", "@4026532001", std::nullopt},
                    NameCase{"no namespace after the at", "2@", std::nullopt},
                    NameCase{"zero", "0", std::nullopt}, NameCase{"trailing text", "2@40x", std::nullopt}),
    [](const testing::TestParamInfo<NameCase>& c) {
      std::string name = c.param.description;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// Our own name reads back as our pid in our own namespace.
TEST(ProcessName, NamesUsInOurOwnNamespace) {
  const auto parsed = platform::parse_process_name(platform::process_name(::getpid()));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->pid, ::getpid());
  EXPECT_EQ(parsed->pid_namespace, platform::own_pid_namespace());
}

}  // namespace
