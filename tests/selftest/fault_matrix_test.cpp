// Runs a copy of the suite against a product double with one named fault and
// checks exactly which scenarios fail, and that each failure names its fault.
// Valid variations of the product, and the stand-in, must pass all sixteen.
#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fault_rows.hpp"
#ifndef _WIN32
#include "platform/child_pid_namespace.hpp"
#endif
#include "faults.hpp"
#include "matrix_workspace.hpp"
#include "suite/text.hpp"
#include "suite/vesk_run.hpp"
#include "testkit/child_process.hpp"
#include "testkit/process_tree.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace matrix;

class FaultMatrix : public testing::TestWithParam<Row> {};

#ifndef _WIN32
// Makes `root` and all below it belong to `uid` and `gid`, links themselves.
void hand_over(const fs::path& root, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(root.c_str(), uid, gid), 0) << root << ": " << std::strerror(errno);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, gid), 0) << entry.path() << ": " << std::strerror(errno);
  }
}
#endif

// Runs the suite against the double with the row's fault, as `as_user`
// unless that is empty, and checks all the row says.
// Whether a user without privileges may make the user and PID namespaces
// the suite contains vesk in: where we may, unless the kernel keeps them from
// ordinary users (Debian's switch).
bool ordinary_users_make_pid_namespaces() {
#ifdef _WIN32
  return false;
#else
  std::ifstream switch_file("/proc/sys/kernel/unprivileged_userns_clone");
  int allowed = 1;
  switch_file >> allowed;
  return platform::ChildPidNamespace::available() && allowed != 0;
#endif
}

void check_row(const Row& row, const std::string& as_user = "") {
  if (const auto why = cannot_run(row)) GTEST_SKIP() << *why;
  Workspace ws(built_path(DOUBLE_EXECUTABLE));
  fs::copy_file(built_path(REFERENCE_FILE), ws.reference());
#ifndef _WIN32
  if (!as_user.empty()) {
    const passwd* user = ::getpwnam(as_user.c_str());
    ASSERT_NE(user, nullptr) << as_user;
    hand_over(ws.root(), user->pw_uid, user->pw_gid);
  }
#endif
  const auto outside_before = tree_of(ws.outside());
  const LeftBehind children(ws.children_log());
  const auto run = run_suite(ws, {fault_choice(row.fault)}, {}, as_user);
  const std::string stderr_text = suite::decode_lossy_utf8(run.output.stderr_bytes);

  // Whatever the fault, nothing is left and nothing outside changed.
  expect_no_leftovers(ws);
  expect_no_process_left(run, children);
  EXPECT_EQ(tree_of(ws.outside()), outside_before) << "the tree outside the sandboxes changed";
  for (const std::string& note : row.notes) EXPECT_TRUE(suite::contains(stderr_text, note)) << note << "\n" << stderr_text;

  if (row.suite_dies_of) {
    EXPECT_EQ(run.output.status.signal, row.suite_dies_of) << run.output.status.describe() << "\n" << stderr_text;
    // The interrupted scenario says so, with no reproducer, and no scenario starts after it.
    const std::string stdout_text = suite::decode_lossy_utf8(run.output.stdout_bytes);
    const auto said = stdout_text.find("the scenario was interrupted: the suite received ");
    ASSERT_NE(said, std::string::npos) << stdout_text;
    EXPECT_FALSE(suite::contains(stdout_text, "Reproducer of the failed vesk run")) << stdout_text;
    EXPECT_EQ(stdout_text.find("[ RUN      ]", said), std::string::npos) << stdout_text;
    return;
  }
  expect_all_ran(run);
  // As a user made for the test, the suite has no cgroup: it contains vesk
  // in PID namespaces where an ordinary user may make them, else says so.
  if (!as_user.empty()) {
    const bool contained = ordinary_users_make_pid_namespaces();
    for (const std::string& scenario : run.ran) {
      const auto said = run.containment.find(scenario);
      if (contained) {
        EXPECT_TRUE(said == run.containment.end()) << scenario << ": " << said->second;
      } else {
        EXPECT_TRUE(said != run.containment.end() && said->second == suite::CONTAINMENT_UNCERTAIN) << scenario;
      }
    }
  }
  std::set<std::string> expected;
  for (const auto& failure : row.failures) expected.insert(std::string(failure.scenario));
  std::string unexpected;
  for (const auto& [name, text] : run.failures) {
    if (!expected.contains(name)) unexpected += name + " failed with:\n" + text;
  }
  EXPECT_EQ(names_of(run.failures), expected) << "row reaches: " << row.reaches << "\n" << unexpected;
  for (const auto& failure : row.failures) {
    auto found = run.failures.find(std::string(failure.scenario));
    if (found == run.failures.end()) continue;
    for (std::string_view says : failure.says) {
      EXPECT_TRUE(suite::contains(found->second, says))
          << failure.scenario << " should report: " << says << "\nit reported:\n" << found->second;
    }
    if (!failure.says_one_of.empty()) {
      const auto says_all = [&](const std::vector<std::string_view>& texts) {
        return std::all_of(texts.begin(), texts.end(), [&](std::string_view says) { return suite::contains(found->second, says); });
      };
      EXPECT_TRUE(std::any_of(failure.says_one_of.begin(), failure.says_one_of.end(), says_all))
          << failure.scenario << " should report all of one of: " << testing::PrintToString(failure.says_one_of)
          << "\nit reported:\n" << found->second;
    }
    // Every failure after a run of vesk names the run's exit status and has
    // a reproducer, and no captured text makes a report huge.
    EXPECT_TRUE(suite::contains(found->second, "vesk run ended: ")) << found->second;
    EXPECT_TRUE(run.reproducers.contains(found->first)) << found->first;
    EXPECT_LT(found->second.size(), 4 * suite::SHOWN_TEXT_LIMIT) << failure.scenario;
  }
  EXPECT_EQ(run.output.status.success(), expected.empty());
  EXPECT_EQ(names_of(run.reproducers), names_of(run.failures)) << "a reproducer for each failure, and only then";

  // One note for each run that left a process, and only then.
  for (std::string_view scenario : all_scenarios) {
    EXPECT_EQ(suite::contains(stderr_text, suite::left_running_note(scenario, 1)),
              row.leaves_a_process.contains(scenario))
        << scenario << "\n" << stderr_text;
  }

  // A reproducer is a cmd.exe script on Windows; only sh runs them here.
#ifndef _WIN32
  if (row.reproduce) {
    const auto found = run.reproducers.find(std::string(row.reproduce->scenario));
    ASSERT_NE(found, run.reproducers.end());
    run_reproducer(ws, row.fault, found->second, *row.reproduce);
  }
#endif
}

TEST_P(FaultMatrix, FailsExactlyTheScenariosThatNameTheFault) { check_row(GetParam()); }

// Named by fault, so one row runs with --gtest_filter='*/two_rows'.
INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, testing::ValuesIn(fault_rows),
                         [](const testing::TestParamInfo<Row>& row) { return testing::PrintToString(row.param); });

#ifndef _WIN32
// An ordinary user to run the suite as: we are one, or, as root, a system
// user made for the test and removed after it. Empty, with the reason, where
// none can be had.
class OrdinaryUser {
 public:
  OrdinaryUser() {
    if (::geteuid() != 0) {
      name_ = ::getpwuid(::geteuid()) != nullptr ? ::getpwuid(::geteuid())->pw_name : "";
      if (name_.empty()) problem_ = "this user has no name to run the suite as";
      return;
    }
    const std::string name = "vesk-m" + std::to_string(::getpid());
    const auto made = testkit::run_child(
        {"/usr/sbin/useradd", {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name}, {}, {}, {}, {}});
    if (!made.status.success()) {
      problem_ = "cannot make a system user with /usr/sbin/useradd: " + made.status.describe() + " " +
                 suite::decode_lossy_utf8(made.stderr_bytes);
      return;
    }
    name_ = name;
    made_ = true;
  }
  ~OrdinaryUser() {
    if (made_) testkit::run_child({"/usr/sbin/userdel", {name_}, {}, {}, {}, {}});
  }
  OrdinaryUser(const OrdinaryUser&) = delete;
  OrdinaryUser& operator=(const OrdinaryUser&) = delete;
  // The user, when we are root; empty when we are that user already.
  std::string run_as() const { return made_ ? name_ : ""; }
  const std::string& problem() const { return problem_; }

 private:
  std::string name_;
  std::string problem_;
  bool made_ = false;
};

class FaultMatrixAsOrdinaryUser : public testing::TestWithParam<faults::Name> {};

// Without root the suite has no cgroup of its own: what vesk leaves is still
// stopped at the exit, found and ended, however it hops, and a late change
// of judged files still fails.
TEST_P(FaultMatrixAsOrdinaryUser, FailsTheSameScenariosWithoutACgroupOfItsOwn) {
  const OrdinaryUser user;
  if (!user.problem().empty()) GTEST_SKIP() << user.problem();
  check_row(row_of(GetParam()), user.run_as());
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrixAsOrdinaryUser,
                         testing::Values(faults::Name(""), faults::Name("hop_pids_with_setsid"),
                                         faults::Name("quiet_grandchild"), faults::Name("late_notice_on_sigterm"),
                                         faults::Name("late_notice_after_exit")),
                         [](const testing::TestParamInfo<faults::Name>& row) {
                           return row.param.text.empty() ? std::string("no_fault") : std::string(row.param.text);
                         });
#endif

// A row naming a fault the list lacks stops the build (faults::Name).
TEST(FaultList, EveryFaultHasOneRow) {
  std::multiset<std::string_view> rows;
  for (const Row& row : fault_rows) {
    if (!row.fault.text.empty()) rows.insert(row.fault.text);
  }
  for (std::string_view fault : faults::ALL) EXPECT_EQ(rows.count(fault), 1u) << "rows for " << fault;
}

// What the helpers around a row say of it, and what cannot_run makes of that
// here: skipped on the system it does not exist on, with its reason, and
// run wherever it exists and the system makes what it needs. A row skipped
// in error would pass the matrix unseen.
struct Placement {
  faults::Name fault;
  Row::System system;
  std::string_view why;
  bool needs_something = false;
  bool leaves_a_daemon = false;
};

void PrintTo(const Placement& placement, std::ostream* os) { *os << placement.fault.text; }

class RowPlacement : public testing::TestWithParam<Placement> {};

TEST_P(RowPlacement, IsSkippedOnlyWhereItsFaultIsNot) {
  const Placement& expected = GetParam();
  const Row& row = row_of(expected.fault);
  EXPECT_EQ(row.only_on.system, expected.system);
  EXPECT_EQ(row.only_on.why, expected.why);
  EXPECT_EQ(row.needs.has_value(), expected.needs_something);
  EXPECT_EQ(row.leaves_a_daemon, expected.leaves_a_daemon);
#ifdef _WIN32
  const bool elsewhere = expected.system == Row::System::posix;
  constexpr std::string_view skip = "no such fault on Windows: ";
#else
  const bool elsewhere = expected.system == Row::System::windows;
  constexpr std::string_view skip = "no such fault here: ";
#endif
  const auto cannot = cannot_run(row);
  if (elsewhere) {
    ASSERT_TRUE(cannot.has_value());
    EXPECT_EQ(*cannot, std::string(skip) + std::string(expected.why));
    return;
  }
#ifdef _WIN32
  const testkit::TempDir scratch("vesk-probe");
  const bool can_make = !row.needs || row.needs->present(scratch.path());  // Wine makes no link
#else
  const bool can_make = true;  // every POSIX system makes what a row may need: a link to a folder
#endif
  const bool finds_daemons = !row.leaves_a_daemon || testkit::become_subreaper();
  EXPECT_EQ(cannot.has_value(), !(can_make && finds_daemons)) << cannot.value_or("");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RowPlacement,
    testing::Values(Placement{"two_rows", Row::System::any, ""},
                    Placement{"signal_own_group", Row::System::posix,
                              "Windows has no process-group signals: kill(0, SIGINT)"},
                    Placement{"start_under_the_suite", Row::System::windows,
                              "only Windows starts a process under a parent other than its caller"},
                    Placement{"sandbox_swapped_for_link", Row::System::any, "", true},
                    Placement{"quiet_grandchild", Row::System::posix, "the double's daemon is a setsid double fork",
                              false, true}),
    [](const testing::TestParamInfo<Placement>& row) { return std::string(row.param.fault.text); });

TEST(FaultList, TheDoubleRefusesAnUnknownFault) {
  const auto output = testkit::run_child({built_path(DOUBLE_EXECUTABLE),
                                          {"hook-idle"},
                                          {{std::string(faults::FAULT_VARIABLE), "sentinel_not_rewriten"}},
                                          std::string(R"({"session_id":"test-session"})"),
                                          std::nullopt,
                                          std::nullopt});
  EXPECT_EQ(output.status.code, 2);
  EXPECT_TRUE(suite::contains(suite::decode_lossy_utf8(output.stderr_bytes),
                              "vesk double: unknown fault 'sentinel_not_rewriten'"));
  EXPECT_EQ(output.stdout_bytes, "");
}

TEST(FaultMatrixStandIn, PassesAllSixteen) {
  Workspace ws(built_path(STAND_IN_EXECUTABLE));
  fs::copy_file(built_path(REFERENCE_FILE), ws.reference());
  const auto run = run_suite(ws, {});
  expect_all_ran(run);
  EXPECT_TRUE(run.failures.empty()) << testing::PrintToString(names_of(run.failures));
  EXPECT_EQ(suite::decode_lossy_utf8(run.output.stderr_bytes).find("NOTE:"), std::string::npos);
  expect_no_leftovers(ws);
}

// Where the suite cannot contain what vesk starts with certainty (no cgroup),
// every scenario's result says so; where it can, none does.
TEST(FaultMatrixStandIn, SaysInEachResultWhenContainmentIsUncertain) {
  Workspace ws(built_path(STAND_IN_EXECUTABLE));
  fs::copy_file(built_path(REFERENCE_FILE), ws.reference());
  const auto run = run_suite(ws, {});
  expect_all_ran(run);
  if (testkit::containment_certain()) {
    EXPECT_TRUE(run.containment.empty()) << testing::PrintToString(run.containment);
    return;
  }
  for (std::string_view scenario : all_scenarios) {
    const auto found = run.containment.find(std::string(scenario));
    ASSERT_NE(found, run.containment.end()) << scenario;
    EXPECT_EQ(found->second, suite::CONTAINMENT_UNCERTAIN) << scenario;
  }
}

}  // namespace
