// The process table: a live child found under its parent on both systems;
// on POSIX a stat line's fields whatever the program's name holds, on Windows
// a parent told from an earlier holder of its id by when each began.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process_table.hpp"
#include "platform/spawn.hpp"
#ifdef _WIN32
#include "platform/containment.hpp"
#include "platform/environment.hpp"
#include "platform/path_text.hpp"
#include "platform/pipe.hpp"
#include "probe.hpp"
#endif

namespace {

// Checks the process table in two ways: against live processes and against made-up input. Live
// tests keep a LingeringChild alive while they look, then compare its row with the ids and times
// the system gives. The table-driven tests hand fixed maps or lines of text to the parsing and
// selecting functions, so odd cases need no odd process. On Windows the weight lies on start times
// and jobs, elsewhere on stat lines and process names. In the live tests the child must be up
// before the table is read, since a table taken earlier could not list it.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& c) {
  // Googletest takes only letters, digits and underscores in a test name, and blanks are all that
  // is replaced here. So a description may hold words and blanks but no hyphen or comma, and no
  // two in one table may be alike.
  std::string name = c.param.description;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

platform::process_id own_pid() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return ::getpid();
#endif
}

// A child of ours that runs until it is ended.
class LingeringChild {
 public:
#ifdef _WIN32
  LingeringChild() {
    const auto probe = platform_probe_path();
    // Our end of its input stays open: it runs until its job is ended.
    started_ = platform::spawn(probe.wstring(), {platform::path_text(probe), "until-input-ends"},
                               platform::environment_entries(), L"", {in_.childs.get(), out_.childs.get(), out_.childs.get()},
                               job_.job(), "probe");
  }
  // This body runs before the members are destroyed, so the job ends the child while in_ still
  // holds its input open. Because it also waits, code after the child's scope may expect it to be
  // gone.
  ~LingeringChild() { job_.end_and_wait(); }
  platform::process_id pid() const { return started_.pid; }
  HANDLE job() const { return job_.job(); }
#else
  // Started here, not by testkit, which may start it in a PID namespace under an init of its own.
  LingeringChild() {
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    // argv needs writable characters, hence strings rather than literals. The 30 seconds outlast
    // the checks, yet let the child end by itself should the destructor never run.
    std::string program = "/bin/sleep", seconds = "30";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    // A failed start is kept, not thrown: pid() then gives 0, which the test refuses before it
    // looks anything up.
    error_ = platform::spawn(pid_, program.c_str(), attr, {0, 1, 2}, nullptr, argv, environ);
    ::posix_spawnattr_destroy(&attr);
  }
  ~LingeringChild() {
    // Without a child pid_ may still be 0, and kill(0, SIGKILL) would end the test's own process
    // group. After a real start the waitpid below reaps the child, so no zombie is left.
    if (error_ != 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  platform::process_id pid() const { return error_ == 0 ? pid_ : 0; }
#endif
  // A copy would end and reap the same child a second time.
  LingeringChild(const LingeringChild&) = delete;
  LingeringChild& operator=(const LingeringChild&) = delete;

 private:
#ifdef _WIN32
  platform::Containment job_;
  platform::ChildPipe in_ = platform::make_child_pipe(platform::ChildEnd::reads),
                      out_ = platform::make_child_pipe(platform::ChildEnd::writes);
  platform::SpawnedChild started_;
#else
  pid_t pid_ = 0;
  int error_ = 0;
#endif
};

TEST(ProcessTable, ListsAChildUnderItsParent) {
#ifndef _WIN32
  if (!std::filesystem::exists("/proc/self/stat")) GTEST_SKIP() << "no /proc here";
#endif
  const LingeringChild child;
  ASSERT_NE(child.pid(), platform::process_id{0});
  const auto table = platform::process_table();
  ASSERT_TRUE(table.has_value());
  const auto found = table->find(child.pid());
  ASSERT_NE(found, table->end());
  EXPECT_EQ(found->second.parent, own_pid());
  const auto children = platform::children_of(own_pid());
#ifdef _WIN32
  // Windows always tells a running process of our own user's children.
  ASSERT_TRUE(children.has_value());
  // Equal times are allowed, since both may begin within one tick of the clock.
  EXPECT_GE(found->second.started, table->at(own_pid()).started);
  // In the tables below a start time of 0 means one that is kept from us, so a child of our own
  // must show another.
  EXPECT_NE(found->second.started, 0u);
#else
  EXPECT_EQ(table->at(::getpid()).parent, ::getppid());
  // The child may be running or asleep at this moment, so the test asks only that some state is
  // known.
  EXPECT_NE(platform::state_of(child.pid()), '\0');
  EXPECT_EQ(platform::child_pid_in_proc(::getpid(), child.pid()), child.pid());  // one namespace: the same number
#endif
  // Outside Windows children_of may have no answer, and that passes; an answer that is given must
  // hold the child.
  if (children) {
    EXPECT_NE(std::find(children->begin(), children->end(), child.pid()), children->end());
  }
}

#ifdef _WIN32
// Once it has ended, the child is listed neither in the table nor under us.
TEST(ProcessTable, LeavesOutAChildThatEnded) {
  // Kept outside the inner scope, so the id is still known once the child's destructor has ended
  // it.
  platform::process_id pid = 0;
  {
    const LingeringChild child;
    pid = child.pid();
  }
  EXPECT_EQ(platform::process_table().value().count(pid), 0u);
  const auto children = platform::children_of(own_pid());
  ASSERT_TRUE(children.has_value());
  EXPECT_EQ(std::find(children->begin(), children->end(), pid), children->end());
}

// A child of ours is found begun under us unless its job is one named, it
// began before the time asked about, or it is skipped.
TEST(StartedUnderUs, FindsAChildOutsideTheJobsNamedBegunSince) {
  const LingeringChild child;
  const std::uint64_t started = platform::start_time(child.pid());
  ASSERT_NE(started, 0u);
  // Gives the ids found for one set of conditions. It returns a vector, so it cannot use
  // ASSERT_TRUE, which leaves by a plain return; a table that cannot be read is recorded as a
  // failure and yields an empty list.
  const auto pids = [&](std::uint64_t since, const std::vector<HANDLE>& jobs, platform::process_id skipped) {
    std::vector<platform::process_id> found;
    const auto held =
        platform::started_under_us(since, jobs, [&](platform::process_id pid) { return pid == skipped; });
    if (!held) {
      ADD_FAILURE() << "the table could not be read";
      return found;
    }
    for (const platform::HeldProcess& process : *held) {
      // Both ways of reading a start time must agree, or a time taken from one could not be
      // compared with the other.
      EXPECT_EQ(platform::start_time(process.pid), platform::process_table().value().at(process.pid).started);
      found.push_back(process.pid);
    }
    return found;
  };
  const auto has_child = [&](const std::vector<platform::process_id>& found) {
    return std::find(found.begin(), found.end(), child.pid()) != found.end();
  };
  // The first call finds the child, and each later one changes a single condition that must hide
  // it. The time asked about is inclusive: a child begun at tick 500 is found since 500 but not
  // since 501.
  EXPECT_TRUE(has_child(pids(started, {}, 0)));
  EXPECT_FALSE(has_child(pids(started, {child.job()}, 0)));
  EXPECT_FALSE(has_child(pids(started + 1, {}, 0)));
  EXPECT_FALSE(has_child(pids(started, {}, child.pid())));
}

// A table around the process 10, begun at tick 100.
struct ChildrenCase {
  const char* description;
  // Keyed by process id, each entry giving the parent and then the start tick: {20, {10, 150}} is
  // process 20 under 10, begun at 150.
  std::map<platform::process_id, platform::ProcessEntry> others;
  // An empty list says there are no children; nullopt says it cannot be told.
  std::optional<std::vector<platform::process_id>> children;
};

void PrintTo(const ChildrenCase& c, std::ostream* os) { *os << c.description; }

class ChildrenInTest : public testing::TestWithParam<ChildrenCase> {};

TEST_P(ChildrenInTest, CountsOnlyWhatBeganAfterItsParent) {
  auto table = GetParam().others;
  table.emplace(10, platform::ProcessEntry{1, 100});
  EXPECT_EQ(platform::children_in(table, 10), GetParam().children);
}

// With the parent begun at 100, ticks 100 and 150 count and 99 does not, so a tie goes to the
// parent. Process 30 is left out as a grandchild, under 20. A single child with start 0 makes the
// whole answer nullopt, even though 21 beside it would count.
INSTANTIATE_TEST_SUITE_P(
    Table, ChildrenInTest,
    testing::Values(
        ChildrenCase{"none", {{20, {1, 150}}}, std::vector<platform::process_id>{}},
        ChildrenCase{"begun after it", {{20, {10, 150}}, {21, {10, 100}}, {30, {20, 160}}},
                     std::vector<platform::process_id>{20, 21}},
        ChildrenCase{"left by an earlier holder of its id", {{20, {10, 99}}, {21, {10, 150}}},
                     std::vector<platform::process_id>{21}},
        ChildrenCase{"one that names it kept from us", {{20, {10, 0}}, {21, {10, 150}}}, std::nullopt}),
    case_name<ChildrenCase>);

// Process 10 has start 0, so there is nothing to hold the child's 150 against; process 11 is not
// in the table at all. Neither may pass for a parent without children.
TEST(ChildrenIn, CannotTellForAParentNotRunningOrKeptFromUs) {
  const std::map<platform::process_id, platform::ProcessEntry> table{{10, {1, 0}}, {20, {10, 150}}};
  EXPECT_EQ(platform::children_in(table, 10), std::nullopt);
  EXPECT_EQ(platform::children_in(table, 11), std::nullopt);
}
#else
struct StatCase {
  const char* description;
  std::string_view line;
  bool parsed;
  // Written as parent, group, session, state, whereas the line has the state first. It is not
  // looked at when parsed is false.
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

// In the second line the name itself is "a) b (c)". Stopping at its first closing parenthesis
// would read b as the state; going on to the last gives Z, then 3, 4 and 5. What follows the
// session is ignored, but a line that ends before it is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseStatTest,
    testing::Values(StatCase{"plain", "42 (vesk) S 1 42 42 0 -1", true, {1, 42, 42, 'S'}},
                    StatCase{"a name with blanks and parentheses", "7 (a) b (c)) Z 3 4 5 0", true, {3, 4, 5, 'Z'}},
                    StatCase{"no closing parenthesis", "7 (vesk S 3 4 5", false, {}},
                    StatCase{"cut after the state", "7 (vesk) S", false, {}},
                    StatCase{"a field that is no number", "7 (vesk) S x 4 5", false, {}}),
    case_name<StatCase>);

struct NameCase {
  const char* description;
  const char* name;
  std::optional<platform::ProcessName> parsed;
};

class ProcessNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ProcessNameTest, ParsesAPidAndItsNamespace) {
  const auto parsed = platform::parse_process_name(GetParam().name);
  // Presence is compared first and must match, so that below either both values can be read or
  // neither.
  ASSERT_EQ(parsed.has_value(), GetParam().parsed.has_value());
  if (!parsed) return;
  EXPECT_EQ(parsed->pid, GetParam().parsed->pid);
  EXPECT_EQ(parsed->pid_namespace, GetParam().parsed->pid_namespace);
}

// A pid alone gets namespace 0. The text must be used up to its end, so "2@40x" is refused rather
// than read as 2 in 40. The namespace number 4026532001 is above 2147483647 and would not fit a
// signed 32-bit integer.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessNameTest,
    testing::Values(NameCase{"a pid alone", "42", platform::ProcessName{42, 0}},
                    NameCase{"a pid and its namespace", "2@4026532001", platform::ProcessName{2, 4026532001}},
                    NameCase{"no number", "x", std::nullopt}, NameCase{"no pid", "@4026532001", std::nullopt},
                    NameCase{"no namespace after the at", "2@", std::nullopt},
                    NameCase{"zero", "0", std::nullopt}, NameCase{"trailing text", "2@40x", std::nullopt}),
    case_name<NameCase>);

// Our own name reads back as our pid in our own namespace.
TEST(ProcessName, NamesUsInOurOwnNamespace) {
  const auto parsed = platform::parse_process_name(platform::process_name(::getpid()));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->pid, ::getpid());
  EXPECT_EQ(parsed->pid_namespace, platform::own_pid_namespace());
}

#endif

}  // namespace
